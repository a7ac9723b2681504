/*
 * Runs a derived class's Cycle over and over, checking for a stop and then for a pause before each
 * one. Exceptions are caught inside the loop, so one failed cycle does not end it.
 */
#include "service/platform/CyclicThread.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "service/core/AppCore.h"
#include "service/core/ServiceLogs.h"

namespace vantrel {

TCyclicThread::TCyclicThread(std::string name, std::chrono::milliseconds cyclePause, bool paused, TClock& clock,
                             TPace pace)
    : TBaseThread(paused, clock), fName(std::move(name)), fCyclePause(cyclePause), fPace(pace) {}

void TCyclicThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested() && !GAppClosing.load()) {
    if (Paused()) {
      Clock().SleepFor(kPausedSleep, stop);
      continue;
    }
    const TClock::SteadyTime started = Clock().Steady();
    try {
      Cycle(stop);
      // Skipped when Cycle throws, so failed cycles are not recorded.
      LoopDone();
    } catch (const std::exception& e) {
      WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("{}.Execute Err - {}", fName, e.what()));
    } catch (...) {
      WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("{}.Execute Err - unknown error", fName));
    }
    // Also after a failure: a cycle that keeps failing must not spin.
    std::chrono::nanoseconds pause = fCyclePause;
    if (fPace == TPace::FromCycleStart) {
      // For a period of 1000 ms, a cycle of 300 ms leaves a pause of 700, and one of 950 ms gets
      // 100 rather than 50.
      pause = std::max<std::chrono::nanoseconds>(fCyclePause - (Clock().Steady() - started), fCyclePause / 10);
    }
    Clock().SleepFor(pause, stop);
  }
}

}  // namespace vantrel
