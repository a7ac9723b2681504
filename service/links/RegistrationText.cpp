/*
 * Walks the text once with a single position: each pass of the main loop reads one quoted or plain
 * field, then steps over the blanks and at most one separator behind it.
 */
#include "service/links/RegistrationText.h"

namespace vantrel {

namespace {

constexpr char kDelimiter = ';';
constexpr char kQuote = '"';

// The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing as negative and
// so as blanks.
bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::vector<std::string> SplitRegistrationText(std::string_view text) {
  // A NUL ends the text, as it would a C string.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> fields;
  std::size_t p = 0;
  const auto skipBlanks = [&] {
    while (p < text.size() && IsBlank(text[p])) ++p;
  };
  skipBlanks();
  while (p < text.size()) {
    std::string field;
    if (text[p] == kQuote) {
      ++p;
      while (p < text.size()) {
        if (text[p] == kQuote) {
          if (p + 1 < text.size() && text[p + 1] == kQuote) {
            field += kQuote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        field += text[p++];
      }
    } else {
      const std::size_t start = p;
      while (p < text.size() && !IsBlank(text[p]) && text[p] != kDelimiter) ++p;
      field.assign(text.substr(start, p - start));
    }
    fields.push_back(std::move(field));
    skipBlanks();
    if (p < text.size() && text[p] == kDelimiter) {
      if (p + 1 == text.size()) fields.emplace_back();  // a trailing separator ends with an empty field
      // A plain field is empty only when the position is on a separator, so this step keeps the
      // main loop moving: A;;B gives A, an empty field and B.
      do {
        ++p;
      } while (p < text.size() && IsBlank(text[p]));
    }
  }
  return fields;
}

}  // namespace vantrel
