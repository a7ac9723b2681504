// TCyclicThread: the loop the service's four workers share. Until it is told to stop (or the
// service closes) it runs one working cycle, records it (liveness stamp, loop count) and sleeps the
// worker's pause; while paused it does no work and sleeps 200 ms at a time. With the pace
// FromCycleStart the pause counts from the start of the cycle, so that cycles begin at a steady
// period however long each takes (at least a tenth of the period is still slept between two). A cycle that fails is
// logged to SYS.log as "<name>.Execute Err - <message>" and the loop goes on after the pause, so
// nothing escapes the thread. Every wait is on the worker's clock with the thread's stop token: a
// stop wakes the worker at once, whatever it was sleeping for.
//
// A worker given a wake-up (TWakeup) also works between its cycles: a notice ends the pause at
// once, the worker runs Woken, and then sleeps what is left of the pause. Woken work is not a
// cycle (the loop count counts cycles); it fails the way a cycle does, logged the same way.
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
                TPace pace = TPace::AfterCycle, TWakeup* wake = nullptr);
  // One working cycle. `stop` lets a long cycle end early.
  virtual void Cycle(std::stop_token stop) = 0;
  // The work a notice of the wake-up asks for, between two cycles (not while paused).
  virtual void Woken(std::stop_token /*stop*/) {}

 private:
  void Execute(std::stop_token stop) final;
  std::string_view ThreadName() const final { return fOperation; }
  // Runs `work`, logging what it throws as a failed cycle; true when it ended normally.
  template <typename F>
  bool Guarded(F&& work);
  // Sleeps `pause`, running Woken at each notice of the wake-up.
  void Rest(std::chrono::nanoseconds pause, std::stop_token stop);

  const std::string fOperation;  // "<name>.Execute", as its failures are logged
  const std::chrono::milliseconds fCyclePause;
  const TPace fPace;
  TWakeup* const fWake;  // null: the worker only sleeps
};

}  // namespace vantrel
