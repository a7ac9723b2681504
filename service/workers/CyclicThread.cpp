#include "service/workers/CyclicThread.h"

#include <algorithm>

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"

namespace vantrel {

TCyclicThread::TCyclicThread(std::string name, std::chrono::milliseconds cyclePause, bool paused, TClock& clock,
                             TPace pace, TWakeup* wake)
    : TBaseThread(paused, clock), fOperation(std::move(name) + ".Execute"), fCyclePause(cyclePause), fPace(pace), fWake(wake) {}

template <typename F>
bool TCyclicThread::Guarded(F&& work) {
  return ContractDone(fOperation, std::forward<F>(work));
}

void TCyclicThread::Rest(std::chrono::nanoseconds pause, std::stop_token stop) {
  if (fWake == nullptr) {
    Clock().SleepFor(pause, stop);
    return;
  }
  const TClock::SteadyTime until = Clock().Steady() + pause;
  for (;;) {
    if (Clock().WaitFor(pause, stop, *fWake) != TWaitEnd::Woken) return;
    if (Paused()) return;
    Guarded([&] { Woken(stop); });
    const TClock::SteadyTime now = Clock().Steady();
    if (now >= until || stop.stop_requested()) return;
    pause = until - now;
  }
}

void TCyclicThread::Execute(std::stop_token stop) {
  // The application ends its workers by their stop token, right after it raises its closing signal.
  while (!stop.stop_requested()) {
    if (Paused()) {
      Clock().SleepFor(kPausedSleep, stop);
      continue;
    }
    const TClock::SteadyTime started = Clock().Steady();
    if (Guarded([&] { Cycle(stop); })) LoopDone();
    // Also after a failure: a cycle that keeps failing must not spin.
    std::chrono::nanoseconds pause = fCyclePause;
    if (fPace == TPace::FromCycleStart) {
      pause = std::max<std::chrono::nanoseconds>(fCyclePause - (Clock().Steady() - started), fCyclePause / 10);
    }
    Rest(pause, stop);
  }
}

}  // namespace vantrel
