#include "service/core/FaultSummary.h"

#include <fmt/format.h>

namespace vantrel {

std::string TFaultSummary::SummaryLine(const std::string& fault, std::uint64_t count) {
  return fmt::format("{} … repeated {} times", fault, count);
}

TFaultSummary::TVerdict TFaultSummary::Note(const std::string& fault, TClock::SteadyTime now) noexcept {
  TVerdict verdict;
  try {
    TLockGuard lock(fLock);
    auto it = fFaults.find(fault);
    // Quiet for two periods: forgotten, also when no other fault came meanwhile to sweep it away.
    if (it != fFaults.end() && now - it->second.lastSeen >= 2 * fOptions.period) {
      if (it->second.suppressed > 0) verdict.summaries.push_back(SummaryLine(fault, it->second.suppressed));
      fFaults.erase(it);
      it = fFaults.end();
    }
    if (it == fFaults.end()) {
      if (fFaults.size() >= fOptions.maxFaults) DropOldest(verdict.summaries);
      it = fFaults.emplace(fault, TEntry{}).first;
    }
    TEntry& entry = it->second;
    entry.lastSeen = now;
    if (entry.written < fOptions.fullLines) {
      ++entry.written;
      verdict.writeFull = true;
    } else {
      if (entry.suppressed == 0) entry.windowStart = now;
      ++entry.suppressed;
      if (now - entry.windowStart >= fOptions.period) {
        verdict.summaries.push_back(SummaryLine(fault, entry.suppressed));  // this occurrence counted
        entry.suppressed = 0;
      }
    }
    // The counts of the other faults that fell silent are reported by whichever fault comes next.
    if (now - fLastSweep >= fOptions.period) {
      fLastSweep = now;
      Sweep(now, verdict.summaries);
    }
  } catch (...) {
    verdict.writeFull = true;  // with no memory to count in, the line is written as it always was
  }
  return verdict;
}

void TFaultSummary::Sweep(TClock::SteadyTime now, std::vector<std::string>& out) {
  for (auto it = fFaults.begin(); it != fFaults.end();) {
    TEntry& entry = it->second;
    if (entry.suppressed > 0 && now - entry.windowStart >= fOptions.period) {
      out.push_back(SummaryLine(it->first, entry.suppressed));
      entry.suppressed = 0;
      entry.windowStart = now;
    }
    if (entry.suppressed == 0 && now - entry.lastSeen >= 2 * fOptions.period) {
      it = fFaults.erase(it);
    } else {
      ++it;
    }
  }
}

void TFaultSummary::DropOldest(std::vector<std::string>& out) {
  auto oldest = fFaults.begin();
  for (auto it = fFaults.begin(); it != fFaults.end(); ++it) {
    if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  if (oldest == fFaults.end()) return;
  if (oldest->second.suppressed > 0) out.push_back(SummaryLine(oldest->first, oldest->second.suppressed));
  fFaults.erase(oldest);
}

}  // namespace vantrel
