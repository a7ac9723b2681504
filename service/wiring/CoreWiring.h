// Fills the core's parts with the real layers: the registries on the database pool, the two ports
// (MakeLinkService), the WebSocket client (TPlatformClientFactory), the four workers
// (WorkerFactory) and the metrics' sampler. Called on the main thread before the core is made; the
// factories it returns run on the service thread.
#pragma once

#include <memory>

#include "service/core/CoreParts.h"
#include "service/wiring/PlatformClientFactory.h"
#include "service/wiring/ServiceObjects.h"

namespace vantrel {

class TSiteSampler;

// `objects`, `clients` and `sampler` outlive the core. `sampler` may be set after this call (once
// the settings are read) and before the service thread starts; while it is null nothing is sampled.
TCoreParts MakeCoreParts(const TServiceObjects& objects, TPlatformClientFactory& clients,
                         const std::unique_ptr<TSiteSampler>& sampler);

}  // namespace vantrel
