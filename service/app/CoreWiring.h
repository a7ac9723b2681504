// Fills the core's parts with the real layers: the registries on the database pool, the two ports
// (MakeLinkService), the WebSocket client (TPlatformClientFactory), the four workers
// (WorkerFactory) and the metrics' sampler. Called on the main thread before the core is made; the
// factories it returns run on the service thread.
#pragma once

#include <memory>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/app/PlatformClientFactory.h"
#include "service/app/ServiceObjects.h"

namespace vantrel {

class TSiteSampler;

// `env`, `objects`, `clients` and `sampler` outlive the core. `sampler` may be set after this call
// (once the settings are read) and before the service thread starts; while it is null nothing is
// sampled.
TCoreParts MakeCoreParts(const TEnvironment& env, const TServiceObjects& objects, TPlatformClientFactory& clients,
                         const std::unique_ptr<TSiteSampler>& sampler);

}  // namespace vantrel
