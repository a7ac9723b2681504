// The debug-output channel: every text passed to a log also goes here, whatever its level.
// On this platform it is standard error, enabled by the service's --debug-output switch and off
// otherwise. Any thread may call these.
#pragma once

#include <string_view>

namespace vantrel {

void SetDebugOutput(bool enabled);
bool DebugOutputEnabled();
void DebugOutput(std::string_view text) noexcept;

}  // namespace vantrel
