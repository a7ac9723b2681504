// TDatabaseProbe: asks the database "SELECT 1" every few seconds on a thread of its own, so that the
// health check can say whether the database answers without ever waiting on it. A probe that hangs
// (a frozen server) shows as an answer growing old; the pool's read time-out ends it.
//
// Threads: its own thread runs the probes; Publish (the service thread) and the accessors from any
// thread. The destructor asks the thread to stop and joins it: a probe under way first ends within
// the pool's time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "service/core/Clock.h"

namespace vantrel {

namespace metrics {
class TServiceMetrics;
}

struct TDatabaseProbeOptions {
  std::chrono::milliseconds interval{5000};  // between the start of one probe and the next
  // Answered longer ago than this (or never): the database does not answer.
  std::chrono::milliseconds staleAfter{15000};
};

class TDatabaseProbe {
 public:
  // `ask` runs one probe and says whether the database answered (the pool's SELECT 1).
  TDatabaseProbe(std::function<bool()> ask, TClock& clock, TDatabaseProbeOptions options = {});
  ~TDatabaseProbe();
  TDatabaseProbe(const TDatabaseProbe&) = delete;
  TDatabaseProbe& operator=(const TDatabaseProbe&) = delete;

  // Time since the database last answered; nullopt when it never has.
  std::optional<std::chrono::nanoseconds> SinceAnswer() const;
  bool Answers() const;
  // Sets the database gauges (up, age of the last answer).
  void Publish(metrics::TServiceMetrics& m) const;

 private:
  void Run(std::stop_token stop);

  std::function<bool()> fAsk;
  const TDatabaseProbeOptions fOptions;
  TClock& fClock;
  std::atomic<std::int64_t> fLastAnswerNs{0};  // steady time of the last answer + 1; 0 = never
  std::atomic<bool> fLastFailed{false};        // the last finished probe failed
  std::jthread fThread;                        // last: started once everything above is set
};

}  // namespace vantrel
