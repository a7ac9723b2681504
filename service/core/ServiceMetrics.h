// TServiceMetrics: every series the service exports, in one process-wide object (ServiceMetrics()),
// registered once with their names, help texts and fixed labels. The places where things happen add
// to a counter (a relaxed atomic, nothing more); what is a state rather than an event (links up,
// meters known, queue depths, the workers' last cycle) is sampled once a second by the service
// thread (service/metrics/SiteSampler) into gauges. The endpoint writes Registry().Text().
//
// Threads: any thread may add or set; the object lives from its first use to the process's end.
#pragma once

#include <array>
#include <cstdint>

#include "service/core/Metrics.h"

namespace vantrel::metrics {

// The two ports, the index of every per-port series.
enum class TPortIndex : std::uint8_t { Gateway = 0, Device = 1 };
inline constexpr std::size_t kPortCount = 2;

struct TPortMetrics {
  TGauge listening;             // 1 while the port listens
  TGauge linksUp;               // connections open now
  TCounter accepted;            // connections admitted
  TCounter refusedPortCap;      // closed at once: the port's connection cap
  TCounter refusedAddressCap;   // closed at once: the per-address cap
  TCounter refusedDescriptors;  // closed at once: the descriptors kept for the service's own files
  TCounter registerTimeOuts;    // closed: not registered within the registration time-out
  TCounter repliesRefused;      // meter replies dropped: not from the link their meter is reached through
  TGauge commandBytes;          // bytes of the commands waiting on the port's links (sampled)
};

// The three workers whose cycles are sampled, the index of their series (the device-list worker is
// not among them: one synchronisation of a large list may take minutes, and it holds nothing else up).
enum class TWorkerIndex : std::uint8_t { Task = 0, PlatComm = 1, WSComm = 2 };
inline constexpr std::size_t kWorkerCount = 3;

struct TWorkerMetrics {
  TGauge lastCycleAge;  // seconds since the worker's last cycle ended (-1: no worker, or never)
  TCounter cycles;      // cycles ended
};

// The HTTPS paths the service calls; anything else is counted as Other.
enum class THttpPath : std::uint8_t { Heartbeat = 0, Readings = 1, DeviceList = 2, Other = 3 };
inline constexpr std::size_t kHttpPathCount = 4;
THttpPath HttpPathOf(const char* path) noexcept;

struct THttpPathMetrics {
  TCounter ok;      // a reply arrived (whatever its body says)
  TCounter failed;  // no reply: connection, TLS, time-out, or a body past the size bound
};

class TServiceMetrics {
 public:
  TServiceMetrics();
  TServiceMetrics(const TServiceMetrics&) = delete;
  TServiceMetrics& operator=(const TServiceMetrics&) = delete;

  const TMetricsRegistry& Registry() const { return fRegistry; }
  TPortMetrics& Port(TPortIndex p) { return ports[static_cast<std::size_t>(p)]; }
  TWorkerMetrics& Worker(TWorkerIndex w) { return workers[static_cast<std::size_t>(w)]; }
  THttpPathMetrics& Http(THttpPath p) { return http[static_cast<std::size_t>(p)]; }

  std::array<TPortMetrics, kPortCount> ports;

  // Registries (sampled).
  TGauge gatewaysKnown, gatewaysBound, metersKnown, metersBound;
  // Commands.
  TGauge commandsQueued;    // waiting on every link, the one in flight included (sampled)
  TGauge commandsInFlight;  // sent and waiting for the meter's reply (sampled)
  TCounter answeredOk;      // answers with code 200 (the meter's reply)
  TCounter answeredFailed;  // answers with code 401 (refused, failed, or given up)
  TCounter givenUp;         // commands given up after their sends went unanswered
  THistogram roundTrip{0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5, 8, 12, 20, 30, 60};
  // Replies to the platform.
  TGauge sendQueueDepth;     // replies waiting for the WebSocket (sampled)
  TGauge sendQueueOldest;    // age in seconds of the oldest one (sampled; 0 when none)
  TCounter droppedByCount;   // dropped: more waiting than [WS] iHoldMaxCount
  TCounter droppedByAge;     // dropped: waited longer than [WS] iHoldMaxSeconds
  TCounter droppedByBytes;   // dropped: more bytes waiting than [WS] iHoldMaxMB
  TGauge sendQueueBytes;     // bytes of the replies waiting (sampled)
  // Readings (sampled from the reading writer's counts).
  TCounter readingsStored, readingsRefused, readingsBatches, readingsFailedBatches;
  TGauge readingsWaiting;
  TGauge readingsLastBatchSeconds;
  // Platform link.
  TGauge platformConnected;  // 1 while the WebSocket is open (sampled)
  TCounter platformConnects; // WebSocket connections made (the first and every reconnection)
  std::array<THttpPathMetrics, kHttpPathCount> http;
  // Database.
  TCounter dbErrors;    // statements that failed
  TCounter dbRetries;   // statements run again on a fresh connection after a lost one
  TGauge dbUp;          // 1 when the last probe answered in time (the health check's)
  TGauge dbProbeAge;    // seconds since the last answered probe (-1: none yet)
  // 1 while the database's last write failed on its file (SQLite: disk full, read-only, I/O error,
  // cannot open), set by the pool as statements fail and succeed (the health check's)
  TGauge dbWriteFailing;
  // Logs (sampled from the logs' counts).
  TCounter logLinesDropped;  // dropped at a log's queue bound
  TCounter logLinesLost;     // lost because their write (or the opening of their file) failed
  TCounter logBytesLost;     // the bytes of those, as they would stand in the file
  TGauge logWriteFailing;    // logs whose last write failed (the health check's)
  // Workers.
  std::array<TWorkerMetrics, kWorkerCount> workers;
  // Process.
  TGauge uptime;           // seconds since start (sampled)
  TGauge buildInfo;        // always 1, the version in its label
  TGauge sampleAge;        // seconds since the service thread last sampled (written by the endpoint)
  // The endpoint itself.
  TCounter scrapes, endpointRefused, endpointBadRequests;  // refused: closed at the cap, old or new

 private:
  TMetricsRegistry fRegistry;
};

// The process-wide set.
TServiceMetrics& ServiceMetrics();

}  // namespace vantrel::metrics
