// The scheduled collection: one pass (CollectData) queues the clock settings and the data-set
// readings that are due, on the link that reaches each gateway or meter, like any platform command;
// dispatch (Dispatch.h) sends them. Readings are queued under new identifiers of 19 characters or
// fewer, so their replies are stored but not forwarded to the platform.
//
// Threads: only the task worker calls CollectData, between two dispatch passes, holding the reload
// gate as they do. The receive threads write SyncClockTime, InsertTime and CollectTime concurrently
// (single-word fields).
#pragma once

#include <chrono>

#include "service/tasks/Dispatch.h"

namespace vantrel {

class TCmdQueue;
class TDeviceItem;

class TCollector {
 public:
  // A reading request that got no reply is repeated no sooner than this.
  static constexpr std::chrono::minutes kReadingGuard{30};
  // A reading its link's queue refused is asked again this much later (not at every pass).
  static constexpr std::chrono::minutes kRefusedReadingRetry{1};

  explicit TCollector(TTaskContext& ctx) : fCtx(ctx) {}

  // One pass: the gateways' clocks, then every meter's clock (own 4G link) and reading, each sweep
  // from the last entry to the first. Ends early when the service is closing or the device list is
  // being reloaded. A failure ends the pass with "TTaskThread.CollectData Err - …" in SYS.log.
  void CollectData();

 private:
  void GatewaySweep(double clockInterval);
  void MeterSweep(double clockInterval, double readingInterval);
  bool ReadingDue(const TDeviceItem& meter, double readingInterval) const;
  void QueueReading(TDeviceItem& meter, TCmdQueue& link);

  TTaskContext& fCtx;
};

}  // namespace vantrel
