// Conversion of the system's UTF-8 texts to the UTF-16 little-endian bytes of its log files.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Appends `utf8` to `out` as UTF-16LE bytes. Malformed sequences become U+FFFD.
void AppendUtf16LE(std::string& out, std::string_view utf8);

// The reverse, for reading log files back (tests, tools). Unpaired surrogates become U+FFFD.
std::string Utf16LEToUtf8(std::string_view bytes);

}  // namespace vantrel
