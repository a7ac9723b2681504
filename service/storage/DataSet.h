// TDataSet: the in-memory result of one query (column names and kinds, rows of values), and the
// values a statement binds. A plain value type: one thread uses one data set at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/core/DateTime.h"

namespace vantrel {

// What a column holds, as the database layer reports it. Memo is text of unbounded length (every
// text column of SQLite, long text columns elsewhere); DateTime values are TDateTime.
enum class TFieldType : std::uint8_t { Integer, Float, String, Memo, DateTime, Blob };

struct TFieldDef {
  std::string Name;
  TFieldType Type = TFieldType::String;
};

// A date-time value; a distinct type so that it never mixes with a plain number.
struct TDateTimeValue {
  TDateTime Value = 0;
  bool operator==(const TDateTimeValue&) const = default;
};

// One value of a row: NULL, an integer, a number, a text (also memo and blob bytes), a date-time.
using TDbValue = std::variant<std::monostate, std::int64_t, double, std::string, TDateTimeValue>;

// A value bound to a parameter marker of a statement, in marker order.
using TSqlParam = std::variant<std::monostate, std::int64_t, double, std::string>;
using TSqlParams = std::vector<TSqlParam>;

// A named input of a stored procedure.
struct TProcParam {
  std::string Name;
  TSqlParam Value;
};

struct TDataSet {
  std::vector<TFieldDef> Fields;
  std::vector<std::vector<TDbValue>> Rows;

  std::size_t RecordCount() const { return Rows.size(); }
  // Index of the column named `name` (letter case ignored), or nothing.
  std::optional<std::size_t> FieldIndex(std::string_view name) const;
  void Clear() {
    Fields.clear();
    Rows.clear();
  }
};

bool IsNull(const TDbValue& v);
// The value as text (numbers in their shortest form, date-times as yyyy-mm-dd hh:nn:ss.zzz); NULL
// gives the empty text.
std::string ValueAsString(const TDbValue& v);
// The value as an integer; nothing for NULL or a value that is not a whole number.
std::optional<std::int64_t> ValueAsInteger(const TDbValue& v);
// The value as a date-time: a date-time value, or a text yyyy-mm-dd[ hh:nn[:ss[.zzz]]]. An empty
// text or NULL gives 0; anything else gives nothing.
std::optional<TDateTime> ValueAsDateTime(const TDbValue& v);

// The JSON form of a result set: {"RecordCount":n,"Fields":[...],"Data":[[...],...]}, compacted
// (trimmed, CR LF pairs and runs of two spaces removed). NULL is "", a date-time is
// "yyyy-mm-dd hh:nn:ss.zzz", memo and blob values are the base64 of their bytes.
std::string DataSetToJson(const TDataSet& ds);

}  // namespace vantrel
