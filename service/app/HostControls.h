// The system's requests bound to the service host, as main hands them to TControlWatch: a stop asks
// the service thread to end (`requestStop`; the host's ServiceStop then tears the core down), pause
// and continue are logged by the host, and the system's shutdown is logged by the host
// ("ServiceShutdown") and then stops the service as a stop does, so that the orderly stop keeps
// the replies still waiting. The handlers run on the watch's context thread (main's); `host` and
// whatever `requestStop` touches outlive the watch.
#pragma once

#include <functional>

#include "service/app/ServiceHost.h"
#include "service/os/ServiceControl.h"

namespace vantrel {

TControlHandlers HostControlHandlers(TServiceHost& host, std::function<void()> requestStop);

}  // namespace vantrel
