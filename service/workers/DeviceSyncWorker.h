// TDeviceSyncThread: the device-list worker. Every 200 ms it runs one cycle: the device-list
// synchronisation when due (hourly; 3 minutes after a failure; the first at once). It is a thread
// of its own so that the pages (each an HTTPS request to the platform, which may take seconds, and
// the rows it brings written to the database) are fetched and stored while the task worker goes on
// dispatching; only the reload at the end pauses the task passes, for as long as the entries take
// to be replaced in memory (TReloadGate, DeviceListReloading.h). TDeviceSyncSchedule is that cycle
// without the thread, so that it can be driven cycle by cycle.
//
// The job is a function bound by the program (TPlatformCalls::GainGatewayInfoFromPlat) or by tests
// (fakes); it is handed the worker's stop token, so that a stop ends the wait between two pages,
// and a page request waiting for its reply, at once.
//
// Threads: TDeviceSyncSchedule::RunCycle on one thread at a time (the worker's). TDeviceSyncThread
// as TCyclicThread: made and freed by the core on the service thread; IsLive, LoopCount, Pause,
// Goon from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "service/core/Clock.h"
#include "service/workers/CyclicThread.h"
#include "service/workers/PeriodicJob.h"

namespace vantrel {

struct TDeviceSyncJobs {
  // The device-list synchronisation; false when it failed. The stop token is the worker's.
  std::function<bool(std::stop_token)> synchronise{};
};

class TDeviceSyncSchedule {
 public:
  static constexpr std::chrono::minutes kSyncPeriod{60};
  static constexpr std::chrono::minutes kSyncRetry{3};

  // The clock's present moment is the start: the synchronisation is due at once. An empty job is
  // absent and skipped.
  TDeviceSyncSchedule(TDeviceSyncJobs jobs, TClock& clock);

  // One cycle. A job that throws ends the cycle (and counts as failed); the exception goes to the
  // caller. `stop` goes to the synchronisation.
  void RunCycle(std::stop_token stop = {});
  TClock::SteadyTime NextDue() const { return fSync.NextDue(); }

 private:
  TDeviceSyncJobs fJobs;
  TClock& fClock;
  TPeriodicJob fSync;
};

class TDeviceSyncThread final : public TCyclicThread {
 public:
  static constexpr std::chrono::milliseconds kCyclePause{200};

  // Starts at once; `paused` is the initial pause flag.
  explicit TDeviceSyncThread(TDeviceSyncJobs jobs, bool paused, TClock& clock);
  ~TDeviceSyncThread() override;

 private:
  void Cycle(std::stop_token stop) override;

  TDeviceSyncSchedule fSchedule;
};

}  // namespace vantrel
