#include "service/protocol/JsonText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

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

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return std::string(buf) == "-0" ? "0" : buf;
  }
  // The shortest form that reads back as the same 15-digit value.
  char ref[40];
  std::snprintf(ref, sizeof ref, "%.15g", value);
  const double target = std::strtod(ref, nullptr);
  char buf[40];
  for (int precision = 1; precision < 15; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == target) return buf;
  }
  return ref;
}

std::string LiteralOrString(std::string_view text) {
  if (IsDecimalNumber(text)) return FormatJsonNumber(std::strtod(std::string(text).c_str(), nullptr));
  return JsonQuote(text);
}

nlohmann::ordered_json TypedByContent(std::string_view text) {
  if (IsDecimalNumber(text)) {
    const double d = std::strtod(std::string(text).c_str(), nullptr);
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return d;
  }
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  if (EqualsNoCase(text, "null")) return nullptr;
  return std::string(text);
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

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
  fText += JsonQuote(key);
  fText += ':';
  fNeedComma = false;  // the value follows without a comma
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view value) { return Raw(JsonQuote(value)); }

TJsonWriter& TJsonWriter::Raw(std::string_view jsonValue) {
  Separate();
  fText += jsonValue;
  return *this;
}

TJsonWriter& TJsonWriter::Integer(std::int64_t value) { return Raw(std::to_string(value)); }

TJsonWriter& TJsonWriter::Bool(bool value) { return Raw(value ? "true" : "false"); }

}  // namespace vantrel
