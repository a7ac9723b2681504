#include "service/protocol/JsonRead.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// from_chars takes no leading '+', so one is removed first. "12a" leaves a rest and
// 9223372036854775808 overflows; both give nothing.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  text = TrimSpaces(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseFloat(std::string_view text) {
  text = TrimSpaces(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which the finite test turns away.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<TJson> ParseJson(std::string_view text) {
  if (!JsonDepthWithin(text)) return std::nullopt;
  TJson parsed = TJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The pointer refers into `obj`, so it holds only while `obj` lives and is not changed.
const TJson* JsonMember(const TJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string JsonText(const TJson& obj, std::string_view key, std::string_view def) {
  const TJson* m = JsonMember(obj, key);
  if (m == nullptr || m->is_structured()) return std::string(def);
  if (m->is_string()) return m->get<std::string>();
  if (m->is_null()) return {};
  return m->dump();  // a number or true/false: one token, never a walk
}

std::int64_t JsonInteger(const TJson& obj, std::string_view key, std::int64_t def) {
  const TJson* m = JsonMember(obj, key);
  if (m == nullptr) return def;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? def : static_cast<std::int64_t>(u);
  }
  if (m->is_number_float()) {
    // 3.9 becomes 3 and -3.9 becomes -3. The bound lies just under 2^63 (about 9.22e18), which
    // keeps the cast in range.
    const double d = std::trunc(m->get<double>());
    return std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : def;
  }
  if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
  if (m->is_string()) return ParseDecimal(m->get_ref<const std::string&>()).value_or(def);
  return def;
}

double JsonNumber(const TJson& obj, std::string_view key, double def) {
  const TJson* m = JsonMember(obj, key);
  if (m == nullptr) return def;
  if (m->is_number()) return m->get<double>();
  if (m->is_string()) return ParseFloat(m->get_ref<const std::string&>()).value_or(def);
  return def;
}

std::optional<std::int64_t> ParseHex(std::string_view text) {
  text = TrimSpaces(text);
  // Fifteen hexadecimal digits are 60 bits, so the signed result cannot overflow.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::int64_t JsonHex(const TJson& obj, std::string_view key, std::string_view defText) {
  const std::int64_t def = ParseHex(defText).value_or(0);
  if (JsonMember(obj, key) == nullptr) return def;
  // JsonText writes a JSON number as digits first, so the number 10 is read as hexadecimal 10,
  // which is 16. A null member becomes an empty text and gives the default.
  return ParseHex(JsonText(obj, key)).value_or(def);
}

bool JsonBool(const TJson& obj, std::string_view key, bool def) {
  const TJson* m = JsonMember(obj, key);
  if (m == nullptr) return def;
  if (m->is_boolean()) return m->get<bool>();
  if (m->is_number()) return m->get<double>() != 0.0;
  if (m->is_string()) {
    // The texts are compared exactly and untrimmed: "tRUE" and " 1" give `def`.
    const std::string& s = m->get_ref<const std::string&>();
    if (s == "true" || s == "True" || s == "TRUE" || s == "1") return true;
    if (s == "false" || s == "False" || s == "FALSE" || s == "0") return false;
  }
  return def;
}

// Absent, null and empty text all give 0.0; a boolean or an unreadable text gives nothing, so
// callers can tell a missing date from a bad one.
std::optional<TDateTime> JsonDateTime(const TJson& obj, std::string_view key) {
  const TJson* m = JsonMember(obj, key);
  if (m == nullptr || m->is_null()) return 0.0;
  if (m->is_number()) return m->get<double>();
  if (m->is_string()) {
    const std::string& s = m->get_ref<const std::string&>();
    if (s.empty()) return 0.0;
    if (const auto t = ParseLocalTime(s)) return EncodeDateTime(*t);
  }
  return std::nullopt;
}

}  // namespace vantrel
