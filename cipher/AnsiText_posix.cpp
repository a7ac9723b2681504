#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

#include "cipher/AnsiText.h"

namespace cryvane {

namespace {

// The locale's character set. A program that never chose a locale runs in "C" (ASCII, a subset
// of UTF-8): its texts are taken as UTF-8, which is what Linux programs pass today.
bool LocaleIsUtf8(const char*& codeset) {
  codeset = nl_langinfo(CODESET);
  return codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0 ||
         std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

std::optional<std::string> Convert(std::string_view in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  const std::size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - dstLeft);
  return out;
}

}  // namespace

std::optional<std::string> AnsiToUtf8(std::string_view ansi) {
  const char* codeset = nullptr;
  if (LocaleIsUtf8(codeset)) return std::string(ansi);
  return Convert(ansi, "UTF-8", codeset);
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  const char* codeset = nullptr;
  if (LocaleIsUtf8(codeset)) return std::string(utf8);
  return Convert(utf8, codeset, "UTF-8");
}

}  // namespace cryvane
