// Feeds arbitrary text to the readers of configuration and state files (date-times, the watermark's
// form, INI integers), to the log rendering of outside text and to the UTF-16 conversion of log
// lines. Checks: no crash, and what is read back is consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/core/DateTime.h"
#include "service/core/IniFile.h"
#include "service/core/Utf16.h"
#include "service/core/Utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto t = vantrel::ParseLocalTime(text)) {
    if (!vantrel::IsValidLocalTime(*t)) std::abort();
    const auto again = vantrel::ParseLocalTime(vantrel::FormatDateTimeMs(*t));
    if (!again || !(*again == *t)) std::abort();
  }

  // The watermark's form: exactly what FormatDateTime writes, and nothing that could break a line.
  if (vantrel::IsDateTimeText(text)) {
    const auto t = vantrel::ParseLocalTime(text);
    if (!t || vantrel::FormatDateTime(*t) != text) std::abort();
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
  }
  // Outside text shown in a log line stays one line.
  const std::string shown = vantrel::PrintableText(text);
  for (const unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }

  if (const auto n = vantrel::ParseIniInteger(text)) {
    const auto again = vantrel::ParseIniInteger(std::to_string(*n));
    if (!again || *again != *n) std::abort();
  }

  std::string utf16;
  vantrel::AppendUtf16LE(utf16, text);
  if (utf16.size() % 2 != 0 || utf16.size() > 2 * text.size()) std::abort();
  const std::string back = vantrel::Utf16LEToUtf8(utf16);
  std::string twice;
  vantrel::AppendUtf16LE(twice, back);
  if (twice != utf16) std::abort();  // the conversion of valid UTF-8 is lossless
  return 0;
}
