#include "service/workers/DeviceSyncWorker.h"

#include <utility>

namespace vantrel {

TDeviceSyncSchedule::TDeviceSyncSchedule(TDeviceSyncJobs jobs, TClock& clock)
    : fJobs(std::move(jobs)), fClock(clock), fSync(kSyncPeriod, kSyncRetry, clock.Steady()) {}

void TDeviceSyncSchedule::RunCycle(std::stop_token stop) {
  if (!fJobs.synchronise) return;
  fSync.RunIfDue(fClock, [this, &stop] { return fJobs.synchronise(stop); });
}

TDeviceSyncThread::TDeviceSyncThread(TDeviceSyncJobs jobs, bool paused, TClock& clock)
    : TCyclicThread("TDeviceSyncThread", kCyclePause, paused, clock), fSchedule(std::move(jobs), clock) {
  Start();
}

TDeviceSyncThread::~TDeviceSyncThread() {
  Stop();
}

void TDeviceSyncThread::Cycle(std::stop_token stop) {
  fSchedule.RunCycle(std::move(stop));
}

}  // namespace vantrel
