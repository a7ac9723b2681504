/*
 * Runs the task worker's jobs in a fixed order, dispatch before collection before the clean-up
 * when due, while a wake-up between cycles runs only the dispatch of the links noted ready.
 */
#include "service/workers/TaskWorker.h"

#include <utility>

namespace vantrel {

TTaskSchedule::TTaskSchedule(TTaskJobs jobs, TClock& clock)
    : fJobs(std::move(jobs)),
      fClock(clock),
      fCleanUp(kCleanUpPeriod, kCleanUpRetry, clock.Steady() + kCleanUpPeriod) {}

void TTaskSchedule::RunCycle() {
  if (fJobs.distribute) fJobs.distribute();
  if (fJobs.collect) fJobs.collect();
  fCleanUp.RunIfDue(fClock, fJobs.cleanUp);
}

void TTaskSchedule::RunWoken() {
  if (fJobs.distributeReady) fJobs.distributeReady();
}

TTaskThread::TTaskThread(TTaskJobs jobs, bool paused, TClock& clock)
    : TCyclicThread("TTaskThread", kCyclePause, paused, clock, TPace::FromCycleStart, jobs.wake),
      fSchedule(std::move(jobs), clock) {
  // Last in the constructor, because the new thread may enter Cycle at once and needs fSchedule
  // built.
  Start();
}

TTaskThread::~TTaskThread() { Stop(); }

void TTaskThread::Cycle(std::stop_token /*stop*/) { fSchedule.RunCycle(); }

void TTaskThread::Woken(std::stop_token /*stop*/) { fSchedule.RunWoken(); }

}  // namespace vantrel
