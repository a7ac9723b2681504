// Feeds arbitrary bytes to the metrics endpoint's reader of request heads. Checks: no crash; a head's
// end lies within the bytes and past its blank line; an accepted request line gives an upper-case
// method and a path that starts with '/' and holds no space, control character or query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/metrics/RequestHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t end = vantrel::RequestHeadEnd(bytes);
  if (end != std::string_view::npos && (end > size || end < 2 || bytes[end - 1] != '\n')) std::abort();
  if (const auto head = vantrel::ParseRequestHead(bytes)) {
    if (head->method.empty() || head->path.empty() || head->path.front() != '/') std::abort();
    for (const char c : head->method) {
      if (c < 'A' || c > 'Z') std::abort();
    }
    for (const char c : head->path) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?') std::abort();
    }
  }
  return 0;
}
