// TPeriodicJob: a job that a worker runs on its cycle when it is due: `period` after it last
// succeeded, `retry` after it last failed (the device-list synchronisation, the ring clean-up, the
// submission of readings, the HTTPS heartbeat). Times are steady-clock times. Owned and used by one
// worker thread.
#pragma once

#include <chrono>
#include <functional>

#include "service/core/Clock.h"

namespace vantrel {

class TPeriodicJob {
 public:
  using TDuration = TClock::SteadyTime::duration;

  TPeriodicJob(TDuration period, TDuration retry, TClock::SteadyTime firstDue)
      : fPeriod(period), fRetry(retry), fNextDue(firstDue) {}

  // Runs `job` when due (an empty job is absent and never runs). The next due time counts from the
  // moment the job returned; a job that throws counts as failed, and the exception goes on to the
  // worker's cycle.
  void RunIfDue(TClock& clock, const std::function<bool()>& job) {
    if (!job || clock.Steady() < fNextDue) return;
    bool ok = false;  // stays false when the job throws
    const TSetNextDue setNextDue{*this, clock, ok};
    ok = job();
  }

  TClock::SteadyTime NextDue() const { return fNextDue; }

 private:
  // Sets the next due time when the job has returned or thrown, whichever way it ends.
  struct TSetNextDue {
    TPeriodicJob& owner;
    TClock& clock;
    const bool& ok;
    ~TSetNextDue() { owner.fNextDue = clock.Steady() + (ok ? owner.fPeriod : owner.fRetry); }
  };

  const TDuration fPeriod;
  const TDuration fRetry;
  TClock::SteadyTime fNextDue;
};

}  // namespace vantrel
