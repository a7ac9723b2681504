#include "service/protocol/JsonDepth.h"

namespace vantrel {

bool JsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // To the string's closing quote: a backslash takes the character after it along.
        while (p != end && *p != '"') {
          if (*p == '\\' && ++p == end) break;
          ++p;
        }
        if (p != end) ++p;
        break;
      case '{':
      case '[':
        if (++depth > limit) return false;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace vantrel
