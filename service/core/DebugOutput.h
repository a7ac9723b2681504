// The debug-output channel: every text passed to a log also goes here, whatever its level.
// It is standard error on Linux and OutputDebugStringW on Windows (os/DebugChannel.h), enabled by the service's --debug-output switch and off
// otherwise. Any thread may call these.
#pragma once

#include <string_view>

namespace vantrel {

void SetDebugOutput(bool enabled);
bool DebugOutputEnabled();
void DebugOutput(std::string_view text) noexcept;

}  // namespace vantrel
