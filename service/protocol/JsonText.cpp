#include "service/protocol/JsonText.h"

#include "service/core/TextCase.h"
#include "service/protocol/JsonCanonical.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Digits on one side of the point are enough: "5." and ".5" pass, "." does not. An exponent needs
// digits of its own, so "1e" fails, and spaces are not skipped.
bool IsDecimalNumber(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t intStart = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  bool digits = i > intStart;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    digits = digits || i > fracStart;
  }
  if (!digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t expStart = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == expStart) return false;
  }
  return i == t.size();
}

namespace {

// FormatJsonNumber's text, and in `canonical` whether the canonical form writes what that text reads
// back as the same way (true for an integer, and for the shortest form unless the canonical one
// differs from it, as 0.0001 → "1e-04" against "0.0001" does).
std::string FormatNumber(double value, bool& canonical) {
  canonical = true;
  if (!std::isfinite(value)) return "null";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    return std::string(buf, r.ptr);
  }
  const auto sameAsCanonical = [](double read, std::string_view text) {
    std::string form;
    AppendCanonicalNumber(read, form);
    return form == text;
  };
  // The shortest text that reads back as this double; used whenever it has at most 15 digits.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view shortest(buf, static_cast<std::size_t>(r.ptr - buf));
  int digits = 0;
  bool leading = true;
  for (char c : shortest.substr(0, shortest.find_first_of("eE"))) {
    if (c < '0' || c > '9') continue;
    if (c != '0') leading = false;
    if (!leading) ++digits;
  }
  if (digits <= 15) {
    canonical = sameAsCanonical(value, shortest);
    return std::string(shortest);
  }
  // More than 15: the shortest form of the value rounded to 15 significant digits.
  char ref[40];
  std::snprintf(ref, sizeof ref, "%.15g", value);
  const double target = std::strtod(ref, nullptr);
  char tryBuf[40];
  for (int precision = 1; precision < 15; ++precision) {
    std::snprintf(tryBuf, sizeof tryBuf, "%.*g", precision, value);
    if (std::strtod(tryBuf, nullptr) == target) {
      canonical = sameAsCanonical(target, tryBuf);
      return tryBuf;
    }
  }
  canonical = sameAsCanonical(target, ref);
  return ref;
}

}  // namespace

std::string FormatJsonNumber(double value) {
  bool canonical = true;
  return FormatNumber(value, canonical);
}

namespace {

double ParseDecimal(std::string_view text) {
  // from_chars takes no leading '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for a double, such as 1e400, fails here too; strtod then gives infinity,
  // which FormatJsonNumber writes as null.
  if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return value;
  return std::strtod(std::string(text).c_str(), nullptr);  // forms from_chars does not take (".5")
}

}  // namespace

// Number-like codes lose their written form: "0012" becomes 12 and "1e3" becomes 1000.
std::string LiteralOrString(std::string_view text) {
  if (IsDecimalNumber(text)) return FormatJsonNumber(ParseDecimal(text));
  return JsonQuote(text);
}

nlohmann::ordered_json TypedByContent(std::string_view text) {
  if (IsDecimalNumber(text)) {
    const double d = ParseDecimal(text);
    // "5.0" becomes the integer 5. The bound keeps the cast inside int64, and larger values stay
    // doubles.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return d;
  }
  if (SameTextNoCase(text, "true")) return true;
  if (SameTextNoCase(text, "false")) return false;
  if (SameTextNoCase(text, "null")) return nullptr;
  return std::string(text);
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range, so they are
    // copied unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      }
    }
  }
  out.append(text.substr(plain));
  out += '"';
  return out;
}

// Leaves the flag set for the next sibling; the Begin calls and Key clear it afterwards because
// what follows them takes no comma.
void TJsonWriter::Separate() {
  if (fNeedComma) fText += ',';
  fNeedComma = true;
}

TJsonWriter& TJsonWriter::BeginObject() {
  Separate();
  fText += '{';
  fNeedComma = false;
  return *this;
}

// A closed container is itself a finished value of its parent, so the flag is set even when the
// container was empty. This is why no stack of levels is needed.
TJsonWriter& TJsonWriter::EndObject() {
  fText += '}';
  fNeedComma = true;
  return *this;
}

TJsonWriter& TJsonWriter::BeginArray() {
  Separate();
  fText += '[';
  fNeedComma = false;
  return *this;
}

TJsonWriter& TJsonWriter::EndArray() {
  fText += ']';
  fNeedComma = true;
  return *this;
}

TJsonWriter& TJsonWriter::Key(std::string_view key) {
  Separate();
  Quote(key);
  fText += ':';
  fNeedComma = false;  // the value follows without a comma
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view value) {
  Separate();
  Quote(value);
  return *this;
}

TJsonWriter& TJsonWriter::Raw(std::string_view jsonValue) {
  fCanonical = false;  // a text of the caller's: its form is not known
  Append(jsonValue);
  return *this;
}

TJsonWriter& TJsonWriter::Literal(std::string_view text) {
  if (!IsDecimalNumber(text)) return String(text);
  bool canonical = true;
  Append(FormatNumber(ParseDecimal(text), canonical));
  fCanonical = fCanonical && canonical;
  return *this;
}

TJsonWriter& TJsonWriter::Integer(std::int64_t value) {
  Append(std::to_string(value));
  return *this;
}

TJsonWriter& TJsonWriter::Bool(bool value) {
  Append(value ? "true" : "false");
  return *this;
}

void TJsonWriter::Append(std::string_view jsonValue) {
  Separate();
  fText += jsonValue;
}

void TJsonWriter::Quote(std::string_view text) {
  // JsonQuote escapes as the canonical form does; a byte past ASCII may be invalid UTF-8, which the
  // canonical form replaces and JsonQuote keeps.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      fCanonical = false;
      break;
    }
  }
  fText += JsonQuote(text);
}

}  // namespace vantrel
