// The handler of the control manager's requests (Windows only; ServiceControl_windows.cpp defines
// it and registers it in ServiceMain), declared so that the Windows tests can call it as the
// manager's dispatcher does: no program can make the manager send a pre-shutdown or shutdown notice
// (ControlService refuses both), so the tests hand the handler those codes themselves. It runs on
// the dispatcher's thread (any thread in a test), reports stop pending for a stop or shutdown, and
// only posts the request to the context of the live TControlWatch; it returns NO_ERROR for a code
// it takes and ERROR_CALL_NOT_IMPLEMENTED for any other.
#pragma once

#include <windows.h>

namespace vantrel {

DWORD WINAPI OnServiceControl(DWORD control, DWORD eventType, void* eventData, void* context);

}  // namespace vantrel
