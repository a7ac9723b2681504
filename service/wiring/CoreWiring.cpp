#include "service/wiring/CoreWiring.h"

#include "service/core/AppCore.h"
#include "service/core/Clock.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/metrics/SiteSampler.h"
#include "service/wiring/LinkServiceFactory.h"
#include "service/wiring/WorkerFactory.h"

namespace vantrel {

TCoreParts MakeCoreParts(const TServiceObjects& objects, TPlatformClientFactory& clients,
                         const std::unique_ptr<TSiteSampler>& sampler) {
  TCoreParts parts;
  parts.makeGateways = [&objects] {
    auto gateways = std::make_shared<TGateways>();
    gateways->SetReadyLinks(&objects.ready);
    return gateways;
  };
  parts.makeDevices = [&objects] {
    auto devices = std::make_shared<TDevices>(&objects.pool, SystemClock(), &objects.readings);
    devices->SetReadyLinks(&objects.ready);
    return devices;
  };
  parts.loadDevices = [](TDevices& devices) { return devices.LoadFromDB(); };
  parts.makeLinkService = [&objects](TLinkKind kind, std::uint16_t port, TAppRunClass& core) {
    return MakeLinkService(objects, kind, port, core);
  };
  parts.makePlatformClient = [&clients](const std::string& url, const std::string& preposeCode, TAppRunClass& core) {
    return clients.Make(url, preposeCode, core);
  };
  parts.makeWorker = [&objects, &clients](TWorkerKind kind, const TRunPara& para,
                                          TAppRunClass& core) -> std::unique_ptr<TBaseThread> {
    switch (kind) {
      case TWorkerKind::Task:
        return MakeTaskWorker(objects, core);
      case TWorkerKind::PlatComm:
        return MakePlatformWorker(objects, core);
      case TWorkerKind::WSComm:
        return MakeSendWorker(objects, para, clients.Client(core));
      case TWorkerKind::DeviceSync:
        return MakeDeviceSyncWorker(objects, core);
    }
    return nullptr;
  };
  parts.sampleMetrics = [&sampler](TAppRunClass& core) {
    if (sampler) sampler->Sample(core);
  };
  return parts;
}

}  // namespace vantrel
