/*
 * Turns the variant values of a query result into text, integers, date-times and, for a whole
 * result set, one compact JSON text. The single-value converters test which alternative the
 * variant holds and report an impossible integer or date-time conversion as an empty optional
 * instead of throwing. The JSON writer builds on the text converter for memo and blob columns,
 * where both the column's declared kind and the value's own type decide the output. No state is
 * kept between calls.
 */
#include "service/storage/DataSet.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cipher/Base64.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"

namespace vantrel {

namespace {

std::string Base64OfText(const std::string& text) {
  return cryvane::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<std::size_t> TDataSet::FieldIndex(std::string_view name) const {
  // With duplicate column names, as a join can give, the first match wins.
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (SameTextNoCase(Fields[i].Name, name)) return i;
  }
  return std::nullopt;
}

bool IsNull(const TDbValue& v) { return std::holds_alternative<std::monostate>(v); }

std::string ValueAsString(const TDbValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* t = std::get_if<TDateTimeValue>(&v)) return FormatDateTimeMs(DecodeDateTime(t->Value));
  return {};
}

std::optional<std::int64_t> ValueAsInteger(const TDbValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3,
    // while 3.5, NaN and infinity give nothing.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t value = 0;
    const char* first = s->data();
    const char* last = s->data() + s->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be consumed: "12" gives 12, but "12a", " 12" and a number beyond 64 bits
    // give nothing.
    if (ec == std::errc{} && end == last && first != last) return value;
  }
  return std::nullopt;
}

std::optional<TDateTime> ValueAsDateTime(const TDbValue& v) {
  if (IsNull(v)) return TDateTime{0};
  if (const auto* t = std::get_if<TDateTimeValue>(&v)) return t->Value;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return TDateTime{0};
    if (const auto parsed = ParseLocalTime(*s)) return EncodeDateTime(*parsed);
  }
  return std::nullopt;
}

std::string DataSetToJson(const TDataSet& ds) {
  nlohmann::ordered_json root;
  root["RecordCount"] = ds.RecordCount();
  auto& fields = root["Fields"] = nlohmann::ordered_json::array();
  for (const auto& f : ds.Fields) fields.push_back(f.Name);
  // Fill "Fields" before this line: ordered_json keeps its members in a vector, so adding a key
  // can move them and leave the reference `fields` dangling.
  auto& data = root["Data"] = nlohmann::ordered_json::array();
  for (const auto& row : ds.Rows) {
    auto& out = data.emplace_back(nlohmann::ordered_json::array());
    for (std::size_t c = 0; c < row.size(); ++c) {
      const TDbValue& v = row[c];
      // A value beyond the declared columns is treated as a plain String column's.
      const TFieldType type = c < ds.Fields.size() ? ds.Fields[c].Type : TFieldType::String;
      if (IsNull(v)) {
        out.push_back("");
      } else if (const auto* t = std::get_if<TDateTimeValue>(&v)) {
        out.push_back(FormatDateTimeMs(DecodeDateTime(t->Value)));
      } else if (type == TFieldType::Memo || type == TFieldType::Blob) {
        // Tested before the number branches, so an integer 42 in a memo column becomes the base64
        // of its text "42", "NDI=", not a JSON number.
        out.push_back(Base64OfText(ValueAsString(v)));
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out.push_back(*i);
      } else if (const auto* d = std::get_if<double>(&v)) {
        out.push_back(*d);
      } else {
        // Only a string can remain here, so std::get does not throw.
        out.push_back(std::get<std::string>(v));
      }
    }
  }
  // Invalid UTF-8 in a text is replaced rather than failing the whole result.
  std::string text = root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string{} : text.substr(first, last - first + 1);
  return RemoveLineBreaks(text);
}

}  // namespace vantrel
