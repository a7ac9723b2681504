// The head of an HTTP/1.x request as the metrics endpoint reads it: the method and the path of the
// request line (the query cut off), nothing else. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

struct TRequestHead {
  std::string method;
  std::string path;
};

// The most the endpoint reads of a request before it answers 431 (the head only; a body is not read).
inline constexpr std::size_t kMaxRequestHeadBytes = 4096;

// Where the head ends in `bytes` (just past the blank line), or npos when it has not ended yet.
std::size_t RequestHeadEnd(std::string_view bytes);
// The method and path of a complete head; nullopt when its request line is not
// "METHOD SP TARGET SP HTTP/1.x" with a target starting with '/' and no control characters.
std::optional<TRequestHead> ParseRequestHead(std::string_view head);

}  // namespace vantrel
