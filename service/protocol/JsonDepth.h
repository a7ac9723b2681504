// The nesting limit of every JSON text the service takes from outside (the platform's WebSocket
// messages and HTTPS replies, the kept send queue, the files it reads as JSON): a text nested deeper
// is refused as if it did not parse. The parser itself does not recurse, but walking a parsed tree
// (dumping, copying, comparing) does, one call per level: the limit keeps every such walk a few
// dozen calls deep, whatever the platform sends. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel {

// The most containers (objects and arrays) one value of an outside text may be nested in: 64 (the
// deepest text of the platform, a command with its list of switching times, nests six deep).
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no bracket of `text` opens more than `limit` containers deep. One linear pass over the
// text, counting '{' and '[' against '}' and ']' outside strings (a backslash escapes the next
// character inside one), with no allocation. For a text that is JSON this is exactly its nesting;
// a text that is not JSON may pass or fail, and the parser refuses it after. The parser stops
// reading at a NUL byte, this count does not: what follows one can only make it refuse more.
bool JsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace vantrel
