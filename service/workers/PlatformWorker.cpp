/*
 * Runs two platform jobs in turn on one worker thread, each with its own due time.
 */
#include "service/workers/PlatformWorker.h"

namespace vantrel {

TPlatCommSchedule::TPlatCommSchedule(TPlatCommJobs jobs, TClock& clock)
    : fJobs(std::move(jobs)),
      fClock(clock),
      fSubmit(kSubmitPeriod, kSubmitRetry, clock.Steady() + kFirstSubmit),
      fHeartbeat(kHeartbeatPeriod, kHeartbeatRetry, clock.Steady()) {}

void TPlatCommSchedule::RunCycle() {
  // A throw here skips the heartbeat for this cycle only, as the retry time is already set.
  fSubmit.RunIfDue(fClock, fJobs.submit);
  fHeartbeat.RunIfDue(fClock, fJobs.heartbeat);
}

TPlatCommThread::TPlatCommThread(TPlatCommJobs jobs, bool paused, TClock& clock)
    : TCyclicThread("TPlatCommThread", kCyclePause, paused, clock), fSchedule(std::move(jobs), clock) {
  // Comes last because the thread's first Cycle needs fSchedule built.
  Start();
}

TPlatCommThread::~TPlatCommThread() { Stop(); }

void TPlatCommThread::Cycle(std::stop_token /*stop*/) { fSchedule.RunCycle(); }

}  // namespace vantrel
