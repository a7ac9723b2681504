/*
 * Reads the live parts of the service and writes what it finds into the shared metrics object.
 * Sample runs one helper per area, each taking the parts it needs by pointer or reference and
 * owning none of them. The registries are walked gateways first, because whether a meter counts as
 * reachable depends on which gateways were found connected. Sample ends by storing the time in an
 * atomic, from which SampleAge works out how old the gauges are.
 */
#include "service/metrics/SiteSampler.h"

#include <string>
#include <unordered_set>

#include "service/core/CoreParts.h"
#include "service/core/WorkerThread.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceMetrics.h"
#include "service/links/ReadingWriter.h"
#include "service/links/Registries.h"
#include "service/metrics/DatabaseProbe.h"
#include "service/outbound/SendQueue.h"
#include "service/platform/WebSocketClient.h"
#include "service/transport/TcpService.h"

namespace vantrel {

namespace {

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void SamplePort(const TLinkService* service, metrics::TPortMetrics& m) {
  // The cast gives null both for an absent service and for one that is not a TCommService, so
  // either case reads as not listening with no links.
  const auto* port = dynamic_cast<const TCommService*>(service);
  m.listening.Set(port != nullptr && port->BoundPort() != 0 ? 1 : 0);
  m.linksUp.Set(port != nullptr ? static_cast<double>(port->ConnectionCount()) : 0);
}

// The commands waiting on the links of both registries, those in flight among them.
struct TQueueTally {
  // Summed over gateways and devices before the gauges are set, since setting them per registry
  // would leave only the second one's figures.
  std::size_t queued = 0;
  std::size_t inFlight = 0;
};

// The gateways' gauges; `boundGateways` gets the gateways with a connection (their meters are
// reachable through them).
void SampleGateways(const TGateways& gateways, metrics::TServiceMetrics& m, TQueueTally& tally,
                    std::unordered_set<std::string>& boundGateways) {
  const auto entries = gateways.Snapshot();
  std::size_t bound = 0;
  for (const TGatewayItemPtr& g : *entries) {
    // Empty entries are skipped here but still counted in gatewaysKnown, which uses the size of
    // the snapshot.
    if (!g) continue;
    if (g->LinkHandle() != 0) {
      ++bound;
      boundGateways.insert(g->GatewayID());
    }
    tally.queued += g->CmdCount();
    // An in-flight send time is present only while a command is out, so an entry adds at most one
    // to this tally.
    if (g->InFlightSendTime()) ++tally.inFlight;
  }
  m.gatewaysKnown.Set(static_cast<double>(entries->size()));
  m.Port(metrics::TPortIndex::Gateway).commandBytes.Set(static_cast<double>(gateways.QueueBudget().Bytes()));
  m.gatewaysBound.Set(static_cast<double>(bound));
}

// Needs boundGateways already filled by SampleGateways in the same pass; with an empty set, every
// meter that is not on its own 4G link counts as unbound.
void SampleDevices(const TDevices& devices, const std::unordered_set<std::string>& boundGateways,
                   metrics::TServiceMetrics& m, TQueueTally& tally) {
  const auto entries = devices.Snapshot();
  std::size_t bound = 0;
  for (const TDeviceItemPtr& d : *entries) {
    if (!d) continue;
    // Reachable now: its own 4G link is up, or its gateway's is.
    if (d->LinkType() == TLinkType::Own4G ? d->LinkHandle() != 0 : boundGateways.contains(d->GatewayID())) ++bound;
    tally.queued += d->CmdCount();
    if (d->InFlightSendTime()) ++tally.inFlight;
  }
  m.metersKnown.Set(static_cast<double>(entries->size()));
  m.Port(metrics::TPortIndex::Device).commandBytes.Set(static_cast<double>(devices.QueueBudget().Bytes()));
  m.metersBound.Set(static_cast<double>(bound));
}

// The registries and their queues: one snapshot each, one queue lock per entry.
void SampleRegistries(const TSampledParts& parts, metrics::TServiceMetrics& m) {
  TQueueTally tally;
  std::unordered_set<std::string> boundGateways;
  // Without a gateway registry its own gauges keep their earlier values, while the two queue
  // totals below are still set from whatever was tallied.
  if (const TGateways* gateways = parts.gateways; gateways != nullptr) {
    SampleGateways(*gateways, m, tally, boundGateways);
  }
  if (const TDevices* devices = parts.devices; devices != nullptr) SampleDevices(*devices, boundGateways, m, tally);
  m.commandsQueued.Set(static_cast<double>(tally.queued));
  m.commandsInFlight.Set(static_cast<double>(tally.inFlight));
}

void SampleSendQueue(const TWSSendQueue& sendQueue, metrics::TServiceMetrics& m) {
  m.sendQueueDepth.Set(static_cast<double>(sendQueue.Count()));
  m.sendQueueBytes.Set(static_cast<double>(sendQueue.Bytes()));
  const auto oldest = sendQueue.OldestAge();
  // An empty queue has no oldest entry and reports 0, not a negative age.
  m.sendQueueOldest.Set(oldest ? Seconds(*oldest) : 0.0);
}

void SampleReadings(const TReadingWriter& readings, metrics::TServiceMetrics& m) {
  const TReadingWriter::TCounts counts = readings.Counts();
  // The writer keeps running totals, so they are mirrored as they stand; adding them on each pass
  // would count the same readings again.
  m.readingsStored.Mirror(counts.stored);
  m.readingsRefused.Mirror(counts.refused);
  m.readingsBatches.Mirror(counts.batches);
  m.readingsFailedBatches.Mirror(counts.failedBatches);
  m.readingsWaiting.Set(static_cast<double>(counts.waiting));
  // Microseconds to seconds: 250000 becomes 0.25.
  m.readingsLastBatchSeconds.Set(static_cast<double>(counts.lastBatchMicros) / 1e6);
}

void SampleWorkers(const TSampledParts& parts, metrics::TServiceMetrics& m) {
  for (std::size_t i = 0; i < metrics::kWorkerCount; ++i) {
    const TBaseThread* worker = parts.workers[i];
    // An absent worker and one that has no loop time yet both end as -1, which CheckHealth reports
    // as not running. A real age is never negative, so the two cannot be confused.
    const auto since = worker != nullptr ? worker->SinceLastLoop() : std::nullopt;
    m.workers[i].lastCycleAge.Set(since ? Seconds(*since) : -1.0);
    if (worker != nullptr) m.workers[i].cycles.Mirror(worker->LoopCount());
  }
}

// The logs' dropped and lost lines summed, those failing to write counted.
void SampleLogs(const std::vector<const THSLog*>& logs, metrics::TServiceMetrics& m) {
  std::uint64_t dropped = 0;
  std::uint64_t lostLines = 0;
  std::uint64_t lostBytes = 0;
  int failing = 0;
  for (const THSLog* log : logs) {
    // The sums cover all logs in the list, so the list must stay the same between passes for the
    // totals not to fall; fSources is const and keeps it so.
    if (log == nullptr) continue;
    dropped += log->DroppedCount();
    lostLines += log->LostLineCount();
    lostBytes += log->LostByteCount();
    // Counts logs, not lines: two failing logs give 2, and CheckHealth then writes "(2 logs)".
    if (log->WriteFailing()) ++failing;
  }
  m.logLinesDropped.Mirror(dropped);
  m.logLinesLost.Mirror(lostLines);
  m.logBytesLost.Mirror(lostBytes);
  m.logWriteFailing.Set(failing);
}

}  // namespace

// The start time is taken here, so uptime counts from the sampler's construction and not from the
// first Sample.
TSiteSampler::TSiteSampler(TSiteSources sources, metrics::TServiceMetrics& metrics, TClock& clock)
    : fSources(std::move(sources)), fMetrics(metrics), fClock(clock), fStarted(clock.Steady()) {}

void TSiteSampler::Sample(const TSampledParts& parts) {
  metrics::TServiceMetrics& m = fMetrics;
  SamplePort(parts.gatewayPort, m.Port(metrics::TPortIndex::Gateway));
  SamplePort(parts.devicePort, m.Port(metrics::TPortIndex::Device));
  SampleRegistries(parts, m);
  if (fSources.sendQueue != nullptr) SampleSendQueue(*fSources.sendQueue, m);
  if (fSources.readings != nullptr) SampleReadings(*fSources.readings, m);
  // A null client or one of another type fails the cast and is shown as not connected.
  const auto* webSocket = dynamic_cast<const TWebSocket*>(parts.platformClient);
  m.platformConnected.Set(webSocket != nullptr && webSocket->Connected() ? 1 : 0);
  SampleWorkers(parts, m);
  SampleLogs(fSources.logs, m);
  if (fSources.probe != nullptr) fSources.probe->Publish(m);
  const auto now = fClock.Steady();
  m.uptime.Set(Seconds(now - fStarted));
  // Stored last, so a pass that does not get this far leaves the age growing. The added 1 keeps a
  // clock reading of 0 apart from the 0 that means never. Relaxed order is enough for the age
  // alone; it does not order the gauges for a reader on another thread.
  fLastSampleNs.store(now.time_since_epoch().count() + 1, std::memory_order_relaxed);
}

double TSiteSampler::SampleAge() const {
  const std::int64_t last = fLastSampleNs.load(std::memory_order_relaxed);
  if (last == 0) return -1.0;
  // The same 1 is added here so that it cancels out: a sample at tick 0 is stored as 1, and a read
  // at tick 500 gives 501 - 1 = 500 ticks.
  const std::int64_t now = fClock.Steady().time_since_epoch().count() + 1;
  return Seconds(std::chrono::steady_clock::duration{now - last});
}

}  // namespace vantrel
