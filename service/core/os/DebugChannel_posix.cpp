#include "service/core/os/DebugChannel.h"

#include <cstdio>

namespace vantrel::os {

void WriteDebugChannel(std::string_view text) noexcept {
  flockfile(stderr);  // lines of different threads do not interleave
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  funlockfile(stderr);
}

}  // namespace vantrel::os
