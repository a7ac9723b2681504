/*
 * Defines the single process-wide reloading flag, which starts out false.
 */
#include "service/outbound/DeviceListReloading.h"

namespace vantrel {

std::atomic<bool> GDeviceListReloading{false};

}  // namespace vantrel
