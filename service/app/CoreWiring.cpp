/*
 * Fills TCoreParts with functions that build the registries, ports, client and workers when the
 * core calls them; none of these is built here. The port and worker factories keep their own copy
 * of the environment, while the service objects, the client factory and the sampler are held by
 * reference. What the earlier factories made comes back as arguments to the later ones, so the
 * functions share no state of their own.
 */
#include "service/app/CoreWiring.h"

#include "service/app/LinkServiceFactory.h"
#include "service/app/WorkerFactory.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/metrics/SiteSampler.h"

namespace vantrel {

namespace {

// Each link's queue holds at most so many commands and bytes ([LIMIT] iLinkQueueMax, iLinkQueueMaxKB).
TQueueBounds LinkQueueBounds(const TRunPara& para) {
  // The cast comes before the multiplication, so the bytes are worked out in size_t: 64 KB gives
  // 65536.
  return {.maxCount = static_cast<std::size_t>(para.Limits.iLinkQueueMax),
          .maxBytes = static_cast<std::size_t>(para.Limits.iLinkQueueMaxKB) * 1024};
}

}  // namespace

TCoreParts MakeCoreParts(const TEnvironment& env, const TServiceObjects& objects, TPlatformClientFactory& clients,
                         const std::unique_ptr<TSiteSampler>& sampler) {
  TCoreParts parts;
  // A pointer to the clock itself, which the registry factories copy, so they do not depend on the
  // caller's env object staying in place.
  TClock* clock = &env.clock;
  parts.makeGateways = [&objects, clock](const TRunPara& para) {
    auto gateways = std::make_shared<TGateways>(*clock);
    gateways->SetReadyLinks(&objects.ready);
    gateways->SetLinkQueueBounds(LinkQueueBounds(para));
    return gateways;
  };
  parts.makeDevices = [&objects, clock](const TRunPara& para) {
    auto devices = std::make_shared<TDevices>(&objects.pool, *clock, &objects.readings);
    devices->SetReadyLinks(&objects.ready);
    devices->SetLinkQueueBounds(LinkQueueBounds(para));
    return devices;
  };
  parts.loadDevices = [](TDevices& devices) { return devices.LoadFromDB(); };
  parts.makeLinkService = [env, &objects](TLinkKind kind, std::uint16_t port, const TRunPara& para,
                                          TGateways& gateways, TDevices& devices) {
    return MakeLinkService(env, objects, kind, port, para, gateways, devices);
  };
  parts.makePlatformClient = [&clients](const std::string& url, const std::string& preposeCode, const TRunPara& para,
                                        TGateways& gateways, TDevices& devices) {
    return clients.Make(url, preposeCode, para, gateways, devices);
  };
  parts.makeWorker = [env, &objects, &clients](TWorkerKind kind, const TRunPara& para,
                                               const TWorkerInputs& inputs) -> std::unique_ptr<TBaseThread> {
    switch (kind) {
      case TWorkerKind::Task:
        return MakeTaskWorker(env, objects, inputs);
      case TWorkerKind::PlatComm:
        return MakePlatformWorker(env, objects, inputs);
      case TWorkerKind::WSComm:
        // The inputs carry the client by its base type; the client factory gives back the
        // TWebSocket the send worker needs, or null.
        return MakeSendWorker(env, objects, para, clients.Client(inputs.platformClient));
      case TWorkerKind::DeviceSync:
        return MakeDeviceSyncWorker(env, objects, inputs);
    }
    // Reached only by a value outside the four kinds. The switch has no default, so a compiler can
    // warn when a kind is added without a case.
    return nullptr;
  };
  // The capture refers to the caller's unique_ptr, not to the sampler in it, so a sampler set
  // later is seen at the next call.
  parts.sampleMetrics = [&sampler](const TSampledParts& sampled) {
    if (sampler) sampler->Sample(sampled);
  };
  return parts;
}

}  // namespace vantrel
