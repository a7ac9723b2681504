/*
 * Converts between UTF-8 and UTF-16 little-endian without rejecting input: what is malformed
 * becomes U+FFFD and the conversion goes on behind it. AppendUtf16LE decodes by hand into room
 * made beforehand; Utf16LEToUtf8 joins surrogate pairs and lets PutUtf8 encode each code point.
 */
#include "service/core/Utf16.h"

#include <cstdint>

namespace vantrel {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; the caller sees to that. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void PutUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

void AppendUtf16LE(std::string& out, std::string_view utf8) {
  // Every UTF-8 byte gives at most one UTF-16 unit (a four-byte sequence gives two), so the room is
  // made once and the units are written in place: this runs for every log line.
  const std::size_t start = out.size();
  out.resize(start + utf8.size() * 2);
  // w points into out, so out must not grow before the final resize. utf8 must not view out's own
  // bytes either, since the resize above may move them.
  auto* w = reinterpret_cast<unsigned char*>(out.data() + start);
  const auto put = [&w](std::uint32_t unit) {
    *w++ = static_cast<unsigned char>(unit & 0xFF);
    *w++ = static_cast<unsigned char>((unit >> 8) & 0xFF);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {  // the common case: plain ASCII
      *w++ = c;
      *w++ = 0;
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    // Smallest value this length may carry; lower ones are overlong forms, such as C0 80 for zero.
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      put(kReplacement);
      ++p;
      continue;
    }
    // The sequence would run past the end. Its first byte alone is replaced and the rest is looked
    // at again: E2 82 at the end gives two U+FFFD.
    if (end - p <= extra) {
      put(kReplacement);
      ++p;
      continue;
    }
    bool ok = true;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Stepping on by one byte keeps valid text behind a bad lead: C3 41 gives U+FFFD and then A.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      put(kReplacement);
      ++p;
      continue;
    }
    if (cp < 0x10000) {
      put(cp);
    } else {
      // U+1F600 leaves 0xF600 here, whose upper and lower ten bits give D83D and DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    }
    p += extra + 1;
  }
  out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(w) - out.data()));
}

std::string Utf16LEToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  // An odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A high surrogate without its partner is replaced alone; the unit after it is read anew.
    PutUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

}  // namespace vantrel
