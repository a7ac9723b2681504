// The device-list reloading flag: set while a device-list synchronisation runs (PlatformCalls),
// so that dispatch, collection and submission leave the registries alone meanwhile. It lives in
// this library, below the platform link, so that whoever binds the task passes hands it to them
// (TTaskContext::reloading) without linking the HTTPS exchanges. Any thread.
#pragma once

#include <atomic>

namespace vantrel {

extern std::atomic<bool> GDeviceListReloading;

}  // namespace vantrel
