#include "service/core/os/DebugChannel.h"

#include "service/core/os/WinText.h"

namespace vantrel::os {

void WriteDebugChannel(std::string_view text) noexcept {
  try {
    ::OutputDebugStringW(Wide(text).c_str());
  } catch (...) {
    // out of memory: the debug channel is only a copy of the logs
  }
}

}  // namespace vantrel::os
