// TCyclicThread: the loop the service's three workers share. Until it is told to stop (or the
// service closes) it runs one working cycle, records it (liveness stamp, loop count) and sleeps the
// worker's pause; while paused it does no work and sleeps 200 ms at a time. With the pace
// FromCycleStart the pause counts from the start of the cycle, so that cycles begin at a steady
// period however long each takes (at least a tenth of the period is still slept between two). A cycle that fails is
// logged to SYS.log as "<name>.Execute Err - <message>" and the loop goes on after the pause, so
// nothing escapes the thread. Every wait is on the worker's clock with the thread's stop token: a
// stop wakes the worker at once, whatever it was sleeping for.
//
// Threads: as TBaseThread. A derived class calls Start() at the end of its constructor and Stop()
// first thing in its destructor; Cycle runs on the worker's own thread only.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "service/core/Clock.h"
#include "service/core/WorkerThread.h"

namespace vantrel {

class TCyclicThread : public TBaseThread {
 public:
  static constexpr std::chrono::milliseconds kPausedSleep{200};
  enum class TPace { AfterCycle, FromCycleStart };

 protected:
  TCyclicThread(std::string name, std::chrono::milliseconds cyclePause, bool paused, TClock& clock,
                TPace pace = TPace::AfterCycle);
  // One working cycle. `stop` lets a long cycle end early.
  virtual void Cycle(std::stop_token stop) = 0;

 private:
  void Execute(std::stop_token stop) final;

  const std::string fName;
  const std::chrono::milliseconds fCyclePause;
  const TPace fPace;
};

}  // namespace vantrel
