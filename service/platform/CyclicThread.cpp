#include "service/platform/CyclicThread.h"

#include <exception>

#include <fmt/format.h>

#include "service/core/AppCore.h"
#include "service/core/ServiceLogs.h"

namespace vantrel {

TCyclicThread::TCyclicThread(std::string name, std::chrono::milliseconds cyclePause, bool paused, TClock& clock)
    : TBaseThread(paused, clock), fName(std::move(name)), fCyclePause(cyclePause) {}

void TCyclicThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested() && !GAppClosing.load()) {
    if (Paused()) {
      Clock().SleepFor(kPausedSleep, stop);
      continue;
    }
    try {
      Cycle(stop);
      LoopDone();
    } catch (const std::exception& e) {
      WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("{}.Execute Err - {}", fName, e.what()));
    } catch (...) {
      WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("{}.Execute Err - unknown error", fName));
    }
    // Also after a failure: a cycle that keeps failing must not spin.
    Clock().SleepFor(fCyclePause, stop);
  }
}

}  // namespace vantrel
