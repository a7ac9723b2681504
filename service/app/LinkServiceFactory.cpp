/*
 * Assembles one listening port from the run parameters. The limits go to the TCP service, the
 * memory bounds to the port's registry and rings, and a TLinkContext with the shared objects goes
 * to the handlers, which are then registered as the service's callbacks. Both ports take the same
 * path and differ in their metrics series, registry, rings and handler type.
 */
#include "service/app/LinkServiceFactory.h"

#include <cstddef>
#include <functional>
#include <utility>

#include "service/links/CmdQueue.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/LinkContext.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

namespace {

// The TCP service keeps the port's handlers alive through its three callbacks.
template <typename THandlers>
void RegisterHandlers(TCommService& service, std::shared_ptr<THandlers> handlers) {
  service.RegSocketProc(
      [handlers](TCommService& s, TConnection& c, const std::uint8_t* d, std::int32_t n) {
        handlers->OnReceiveData(s, c, d, n);
      },
      [handlers](TCommService& s, TConnection& c) { handlers->OnConnect(s, c); },
      [handlers](TCommService& s, TConnection& c) { handlers->OnDisConnect(s, c); });
}

}  // namespace

std::unique_ptr<TLinkService> MakeLinkService(const TEnvironment& env, const TServiceObjects& objects, TLinkKind kind,
                                              std::uint16_t port, const TRunPara& para, TGateways& gateways,
                                              TDevices& devices) {
  // Set before this port's handlers exist, so they never work with a send queue that lacks the
  // code.
  objects.sendQueue.SetPreposeCode(para.sPlat_SN);
  const bool gateway = kind == TLinkKind::Gateway;
  TConnLimits limits = TConnLimits::FromRunPara(para.Limits);
  // Points into the environment's metrics, which outlive the service. The pointer must be set
  // before limits is passed to the service below.
  limits.metrics = &env.metrics.Port(gateway ? metrics::TPortIndex::Gateway : metrics::TPortIndex::Device);
  auto service = std::make_unique<TCommService>(port, env.clock, objects.postToMain, para.Limits.iIoThreads,
                                                limits);
  // Only the gateway registry gets a maximum count here; making the device port sets none.
  if (gateway) gateways.SetMaxCount(static_cast<std::size_t>(para.Limits.iGatewayMax));
  // The port's links: the gateways on the gateway port, the 4G meters on the device port.
  const TObjBase& links = gateway ? static_cast<const TObjBase&>(gateways) : devices;
  // The budget is that of the whole port, unlike the bounds set for each link's queue when the
  // registry was made. It is scaled in size_t, so 8 MB gives 8388608 bytes.
  links.QueueBudget().SetMaxBytes(static_cast<std::size_t>(para.Limits.iPortQueueMaxMB) * 1024 * 1024);
  TMemoryRings& rings = gateway ? objects.gatewayRings : objects.deviceRings;
  rings.SetHeldMax(static_cast<std::size_t>(para.Limits.iPortInMaxMB) * 1024 * 1024);
  TLinkContext ctx{gateways, devices, objects.sendQueue, rings, env.clock};
  // Read once from Config.INI: no operation of the core changes it at run time.
  ctx.reTrySendCount = [count = para.iReTrySendCount] { return count; };
  ctx.closing = &env.closing;
  ctx.metrics = &env.metrics;
  if (gateway) {
    RegisterHandlers(*service, std::make_shared<TSocketEvent_Gateway>(std::move(ctx)));
  } else {
    RegisterHandlers(*service, std::make_shared<TSocketEvent_Device>(std::move(ctx)));
  }
  // The core receives the service with its three callbacks already registered.
  return service;
}

}  // namespace vantrel
