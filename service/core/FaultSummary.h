// TFaultSummary: keeps a fault that repeats on one connection (the same bad frame again and again)
// from flooding the logs. The first few occurrences of a fault are written in full; after that the
// occurrences are counted and one line per period says how many there were. A fault that has been
// quiet for two periods is forgotten, so its next occurrence is written in full again. The number
// of faults tracked is capped; the least recently seen one is dropped (its count reported) at the
// cap. Any thread may call Note; the time is passed in, read from the caller's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"

namespace vantrel {

class TFaultSummary {
 public:
  struct TOptions {
    int fullLines = 3;                                   // occurrences written in full
    std::chrono::steady_clock::duration period = std::chrono::minutes(1);  // one summary line per period
    std::size_t maxFaults = 4096;                        // faults tracked at once
  };
  struct TVerdict {
    bool writeFull = false;              // write this occurrence's full line
    std::vector<std::string> summaries;  // summary lines due now (this fault's or others')
  };

  TFaultSummary() : TFaultSummary(TOptions{}) {}
  explicit TFaultSummary(TOptions options) : fOptions(options) {}

  // One occurrence of `fault`: the fault's text without its varying part (the connection's handle
  // included, the bytes left out). Never throws.
  TVerdict Note(const std::string& fault, TClock::SteadyTime now) noexcept;

  // "<fault> … repeated <n> times"
  static std::string SummaryLine(const std::string& fault, std::uint64_t count);

 private:
  struct TEntry {
    int written = 0;
    std::uint64_t suppressed = 0;
    TClock::SteadyTime windowStart{};
    TClock::SteadyTime lastSeen{};
  };
  void Sweep(TClock::SteadyTime now, std::vector<std::string>& out) REQUIRES(fLock);
  void DropOldest(std::vector<std::string>& out) REQUIRES(fLock);

  const TOptions fOptions;
  TMutex fLock;  // guards the members below; a leaf
  std::unordered_map<std::string, TEntry> fFaults GUARDED_BY(fLock);
  TClock::SteadyTime fLastSweep GUARDED_BY(fLock){};
};

}  // namespace vantrel
