// TSiteSampler: copies the state of the running service into the metrics' gauges once a second, on
// the service thread (the core's sampleMetrics): the ports, the registries and their queues, the
// reply queue, the reading writer, the platform link, the workers, the logs' drops and failed
// writes, the database probe and the uptime. States are sampled rather than counted where they
// change, so the command path pays nothing for them. SampleAge may be read from any thread (the
// health check).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/ServiceMetrics.h"

namespace vantrel {

class TLinkService;
class TPlatformClient;
class TBaseThread;
class TGateways;
class TDevices;
class TReadingWriter;
class TWSSendQueue;
class TDatabaseProbe;
class THSLog;
namespace metrics {
class TServiceMetrics;
}

struct TSiteSources {
  TReadingWriter* readings = nullptr;
  TWSSendQueue* sendQueue = nullptr;
  const TDatabaseProbe* probe = nullptr;
  std::vector<const THSLog*> logs;  // their dropped and lost lines summed, those failing to write counted
};

// The running application's parts as the sampler reads them (null: absent).
struct TSampledParts {
  const TLinkService* gatewayPort = nullptr;
  const TLinkService* devicePort = nullptr;
  const TGateways* gateways = nullptr;
  const TDevices* devices = nullptr;
  const TPlatformClient* platformClient = nullptr;
  // The task, platform and send workers, in the order of the metrics' worker series.
  std::array<const TBaseThread*, metrics::kWorkerCount> workers{};
};

class TSiteSampler {
 public:
  TSiteSampler(TSiteSources sources, metrics::TServiceMetrics& metrics, TClock& clock);

  // Service thread, while the parts exist.
  void Sample(const TSampledParts& parts);
  // Seconds since the last Sample; negative before the first.
  double SampleAge() const;

 private:
  const TSiteSources fSources;
  metrics::TServiceMetrics& fMetrics;
  TClock& fClock;
  const TClock::SteadyTime fStarted;
  std::atomic<std::int64_t> fLastSampleNs{0};  // steady time + 1; 0 = never
};

}  // namespace vantrel
