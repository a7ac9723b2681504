// Any text through the direct JSON writer and through the tree (parse, then dump): whenever the
// direct writer answers, its text is the tree's byte for byte; it declines only what the tree
// refuses or a text that repeats a key (and the tree's own text, free of repeats, it must take).
// Both refuse a text nested past the limit; the seeds nest to it, past it and far past it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/protocol/JsonCanonical.h"
#include "service/protocol/JsonDepth.h"
#include "service/protocol/JsonRead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string direct;
  const bool answered = vantrel::AppendCanonicalJson(text, direct);
  const auto parsed = vantrel::ParseJson(text);
  if (!vantrel::JsonDepthWithin(text) && (parsed || answered)) std::abort();  // too deep, yet taken
  if (!parsed) {
    if (answered) std::abort();
    return 0;
  }
  const std::string tree = parsed->dump(-1, ' ', false, vantrel::TJson::error_handler_t::replace);
  if (answered && direct != tree) std::abort();
  if (!vantrel::JsonDepthWithin(tree)) std::abort();  // what was taken is within the limit
  std::string again;
  if (!vantrel::AppendCanonicalJson(tree, again) || again != tree) std::abort();
  return 0;
}
