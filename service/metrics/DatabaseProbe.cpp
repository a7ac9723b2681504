/*
 * Runs the caller's database check in a loop on its own thread and turns the outcomes into a
 * health answer and two gauges. The loop leaves the time of the last success and the latest
 * outcome in two atomics; readers combine these and never run a probe. The atomics are stored one
 * after the other, so a reader may see one updated before the other.
 */
#include "service/metrics/DatabaseProbe.h"

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

TDatabaseProbe::TDatabaseProbe(std::function<bool()> ask, TClock& clock, TDatabaseProbeOptions options)
    : fAsk(std::move(ask)),
      fOptions(options),
      fClock(clock),
      fThread([this](std::stop_token stop) {
        const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
        GuardThread("TDatabaseProbe.Run", [&] { Run(stop); });
      }) {}

TDatabaseProbe::~TDatabaseProbe() {
  fThread.request_stop();
  if (fThread.joinable()) fThread.join();
}

void TDatabaseProbe::Run(std::stop_token stop) {
  bool failing = false;  // within a streak of failed probes: one line at its start, one at its end
  while (!stop.stop_requested()) {
    const auto started = fClock.Steady();
    const bool answered = Contract("TDatabaseProbe", false, [&] { return fAsk && fAsk(); });
    if (answered) {
      // The added 1 keeps a clock reading of 0 apart from "never"; SinceAnswer adds it too, so it
      // cancels out.
      fLastAnswerNs.store(fClock.Steady().time_since_epoch().count() + 1, std::memory_order_relaxed);
      if (failing) WriteLog(GLogSys, TQLogLevel::llMessage, "数据库检测-恢复应答");
    } else if (!failing) {
      WriteLog(GLogSys, TQLogLevel::llMessage, "数据库检测-无应答");
    }
    failing = !answered;
    fLastFailed.store(!answered, std::memory_order_relaxed);
    const auto spent = fClock.Steady() - started;
    // At 5000 ms, a probe taking 1200 ms is followed by a 3800 ms wait, one taking 5000 ms or more
    // by none.
    if (spent < fOptions.interval && !fClock.SleepFor(fOptions.interval - spent, stop)) return;
  }
}

std::optional<std::chrono::nanoseconds> TDatabaseProbe::SinceAnswer() const {
  const std::int64_t last = fLastAnswerNs.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  const std::int64_t now = fClock.Steady().time_since_epoch().count() + 1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::duration{now - last});
}

bool TDatabaseProbe::Answers() const {
  const auto since = SinceAnswer();
  // A finished failure counts at once, even 2 s after an answer; a hanging probe has set no flag
  // yet, so only the age reveals it.
  return since && *since <= fOptions.staleAfter && !fLastFailed.load(std::memory_order_relaxed);
}

void TDatabaseProbe::Publish(metrics::TServiceMetrics& m) const {
  const auto since = SinceAnswer();
  m.dbProbeAge.Set(since ? std::chrono::duration<double>(*since).count() : -1.0);
  m.dbUp.Set(Answers() ? 1.0 : 0.0);
}

}  // namespace vantrel
