// Where the debug-output channel writes: standard error on POSIX (a line per text, lines of
// different threads not interleaved), the debugger's channel on Windows (OutputDebugStringW, seen
// in DebugView or an attached debugger). Any thread may call it.
#pragma once

#include <string_view>

namespace vantrel::os {

void WriteDebugChannel(std::string_view text) noexcept;

}  // namespace vantrel::os
