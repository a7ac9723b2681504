// The device-list reloading flag (declared in PlatformCalls.h, set by the synchronisation). It lives
// in this library, below the platform link, so that the task worker's passes (vantrel_tasks) can
// stop on it without linking the HTTPS exchanges.
#include "service/platform/PlatformCalls.h"

namespace vantrel {

std::atomic<bool> GDeviceListReloading{false};

}  // namespace vantrel
