#include "service/app/CoreWiring.h"

#include "service/app/LinkServiceFactory.h"
#include "service/app/WorkerFactory.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/metrics/SiteSampler.h"

namespace vantrel {

TCoreParts MakeCoreParts(const TEnvironment& env, const TServiceObjects& objects, TPlatformClientFactory& clients,
                         const std::unique_ptr<TSiteSampler>& sampler) {
  TCoreParts parts;
  parts.makeGateways = [&objects] {
    auto gateways = std::make_shared<TGateways>();
    gateways->SetReadyLinks(&objects.ready);
    return gateways;
  };
  TClock* clock = &env.clock;
  parts.makeDevices = [&objects, clock] {
    auto devices = std::make_shared<TDevices>(&objects.pool, *clock, &objects.readings);
    devices->SetReadyLinks(&objects.ready);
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
        return MakeSendWorker(objects, para, clients.Client(inputs.platformClient));
      case TWorkerKind::DeviceSync:
        return MakeDeviceSyncWorker(env, objects, inputs);
    }
    return nullptr;
  };
  parts.sampleMetrics = [&sampler](const TSampledParts& sampled) {
    if (sampler) sampler->Sample(sampled);
  };
  return parts;
}

}  // namespace vantrel
