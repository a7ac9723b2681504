// Reports of the service's state to the system's service manager, for a manager that started this
// process and asked to be told (under systemd: a unit of Type=notify, which sets NOTIFY_SOCKET).
// Without such a manager every call does nothing. One implementation per platform
// (ServiceNotify_posix.cpp: systemd's sd_notify; ServiceNotify_windows.cpp: the control manager's
// SetServiceStatus, with the handle its dispatcher gave). Any thread may call these; each is one
// short message.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::os {

// Each returns true when the report was sent, false when no manager listens or sending failed
// (there is nothing more to do then: the service runs on either way). `status` is a short text
// for people (shown by `systemctl status`); line breaks in it are sent as spaces.

// The service is up: its start has succeeded and its loop runs.
bool NotifyServiceReady(std::string_view status);
// A new status text, the state unchanged.
bool NotifyServiceStatus(std::string_view status);
// The service has begun to stop.
bool NotifyServiceStopping(std::string_view status);

// What only the Windows control manager is told (nothing elsewhere): the status handle its
// dispatcher gave ServiceMain, the start under way with a wait hint (each call a new check point),
// pause and continue done, and the service stopped with the run's exit code: 0 is a clean stop,
// any other value goes to the manager as a service-specific exit code
// (ERROR_SERVICE_SPECIFIC_ERROR), which the manager treats as a failure (its restart actions
// apply, and `sc query` shows the code).
void UseServiceStatusHandle(std::intptr_t handle);
bool NotifyServiceStarting(unsigned waitHintMs);
bool NotifyServicePaused(bool paused);
bool NotifyServiceStopped(unsigned exitCode);

}  // namespace vantrel::os
