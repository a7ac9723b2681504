// What the connection handlers of the two ports work with: the registries, the send queue to the
// platform, the port's ring table, the clock and the retry count for gateways. The objects are owned
// elsewhere (the core, main) and outlive the handlers. Read-only after construction; any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "service/core/Clock.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/StopSignal.h"

namespace vantrel {

class TGateways;
class TDevices;
class TWSSendQueue;
class TMemoryRings;
class THSLog;

struct TLinkContext {
  TGateways& gateways;
  TDevices& devices;
  TWSSendQueue& sendQueue;
  TMemoryRings& rings;
  TClock& clock;
  // The run parameter iReTrySendCount, read when a gateway registers.
  std::function<std::uint8_t()> reTrySendCount = [] { return std::uint8_t{1}; };
  // Raised when the service closes: a gateway's receive pass ends early (null: never).
  const TStopSignal* closing = nullptr;
  // Where the replies' round trips and refusals are counted (null: not counted).
  metrics::TServiceMetrics* metrics = nullptr;
};

}  // namespace vantrel
