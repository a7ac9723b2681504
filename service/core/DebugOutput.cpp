/*
 * Sends text to the platform's debug channel while one process-wide atomic switch, off at start,
 * is on; empty text is dropped before the channel is reached.
 */
#include "service/core/DebugOutput.h"

#include <atomic>

#include "service/core/os/DebugChannel.h"

namespace vantrel {

namespace {
std::atomic<bool> gEnabled{false};
}

void SetDebugOutput(bool enabled) { gEnabled.store(enabled, std::memory_order_relaxed); }

bool DebugOutputEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void DebugOutput(std::string_view text) noexcept {
  if (!DebugOutputEnabled() || text.empty()) return;
  os::WriteDebugChannel(text);
}

}  // namespace vantrel
