#include "service/core/DebugOutput.h"

#include <atomic>
#include <cstdio>

namespace vantrel {

namespace {
std::atomic<bool> gEnabled{false};
}

void SetDebugOutput(bool enabled) { gEnabled.store(enabled, std::memory_order_relaxed); }

bool DebugOutputEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void DebugOutput(std::string_view text) noexcept {
  if (!DebugOutputEnabled() || text.empty()) return;
  flockfile(stderr);  // lines of different threads do not interleave
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  funlockfile(stderr);
}

}  // namespace vantrel
