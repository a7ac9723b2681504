/*
 * Executes SQL on a session the caller supplies, binding parameters and copying results into a
 * TDataSet. RunStatement handles a single execution, RunBatch repeats one prepared statement
 * inside a transaction, and CallProcedure is built from several RunStatement calls on the same
 * session. TBinder owns the bound values, which must stay at fixed addresses while the statement
 * uses them. Failures leave as exceptions, which the pool's Run turns into a log line, a failure
 * value and possibly one more attempt on a reopened connection.
 */
#include "service/storage/SqlStatements.h"

#include <soci/soci.h>

#include <ctime>
#include <fmt/format.h>

#include "service/core/DateTime.h"

namespace vantrel {

namespace {

// std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. A date that
// fails validation gives 0.0 instead of an exception.
TDateTime FromTm(const std::tm& t) {
  TLocalTime lt;
  lt.year = t.tm_year + 1900;
  lt.month = t.tm_mon + 1;
  lt.day = t.tm_mday;
  lt.hour = t.tm_hour;
  lt.minute = t.tm_min;
  lt.second = t.tm_sec;
  return IsValidLocalTime(lt) ? EncodeDateTime(lt) : 0.0;
}

// Binds `params` in marker order. `ints`, `doubles` and `indicators` hold what SOCI refers to
// until the statement has run; they are sized before any element is referenced.
struct TBinder {
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<soci::indicator> indicators;
  // Holds the variant index of TSqlParam: 0 NULL, 1 integer, 2 double, 3 text. Set compares later
  // rows against it.
  std::vector<std::size_t> kinds;  // what each marker was bound as (a NULL is bound as a text)

  void Bind(soci::statement& st, const TSqlParams& params) {
    // All vectors get their full size before the loop because soci::use keeps references to the
    // elements; growing one later could move them and leave the statement with dangling
    // references.
    ints.resize(params.size());
    doubles.resize(params.size());
    texts.resize(params.size());
    indicators.assign(params.size(), soci::i_ok);
    kinds.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TSqlParam& p = params[i];
      kinds[i] = p.index();
      if (const auto* v = std::get_if<std::int64_t>(&p)) {
        ints[i] = *v;
        st.exchange(soci::use(ints[i], indicators[i]));
      } else if (const auto* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
        st.exchange(soci::use(doubles[i], indicators[i]));
      } else if (const auto* s = std::get_if<std::string>(&p)) {
        texts[i] = *s;
        st.exchange(soci::use(texts[i], indicators[i]));
      } else {
        // A NULL still needs a typed variable to bind, so the empty text element serves, and the
        // indicator makes the value NULL.
        indicators[i] = soci::i_null;
        st.exchange(soci::use(texts[i], indicators[i]));
      }
    }
  }

  // New values for the markers bound by Bind, for the next execution of the same statement. A NULL
  // fits any marker; any other value must be of the kind the marker was bound as.
  void Set(const TSqlParams& params) {
    // Checked before any element is written, since the loop indexes vectors that Bind sized for
    // the first row.
    if (params.size() != kinds.size())
      throw soci::soci_error("a row of the batch has another number of values");
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TSqlParam& p = params[i];
      if (std::holds_alternative<std::monostate>(p)) {
        indicators[i] = soci::i_null;
        continue;
      }
      // A marker that was NULL in the first row is bound as a text, so it can later take "abc" but
      // not the integer 7, which throws. The kind stays as Bind recorded it, whatever later rows
      // hold.
      const bool textForNull = kinds[i] == 0 && std::holds_alternative<std::string>(p);
      if (p.index() != kinds[i] && !textForNull)
        throw soci::soci_error("a row of the batch binds another kind of value");
      indicators[i] = soci::i_ok;
      if (const auto* v = std::get_if<std::int64_t>(&p)) {
        ints[i] = *v;
      } else if (const auto* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
      } else {
        texts[i] = std::get<std::string>(p);
      }
    }
  }
};

// The declared type only labels the column; ReadValue picks the C++ type from SOCI's own data
// type.
TFieldType FieldTypeOf(soci::data_type t, TDbKind kind) {
  switch (t) {
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long: return TFieldType::Integer;
    case soci::dt_double: return TFieldType::Float;
    case soci::dt_date: return TFieldType::DateTime;
    case soci::dt_blob: return TFieldType::Blob;
    case soci::dt_string:
    case soci::dt_xml:
    default: return kind == TDbKind::SQLite ? TFieldType::Memo : TFieldType::String;
  }
}

TDbValue ReadValue(const soci::row& r, std::size_t i) {
  // The indicator must be tested first, because SOCI's get throws on a NULL when asked for a plain
  // value.
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_integer: return static_cast<std::int64_t>(r.get<int>(i));
    case soci::dt_long_long: return static_cast<std::int64_t>(r.get<long long>(i));
    case soci::dt_unsigned_long_long: return static_cast<std::int64_t>(r.get<unsigned long long>(i));
    case soci::dt_double: return r.get<double>(i);
    case soci::dt_date: return TDateTimeValue{FromTm(r.get<std::tm>(i))};
    case soci::dt_string:
    case soci::dt_xml: return r.get<std::string>(i);
    default: throw soci::soci_error("unsupported column type of " + r.get_properties(i).get_name());
  }
}

}  // namespace

// Runs a prepared statement with `params` and reads every row into `out` (when given).
void RunStatement(soci::session& s, TDbKind kind, const std::string& sql, const TSqlParams& params, TDataSet* out) {
  // The row and the binder are declared before the statement so that they are destroyed after it;
  // the statement refers to both.
  soci::row r;
  TBinder binder;
  soci::statement st(s);
  if (out != nullptr) st.exchange(soci::into(r));
  binder.Bind(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  // Executing with true also fetches the first row, so the loop below reads before it calls fetch.
  // False means there was no row.
  bool got = st.execute(true);
  if (out == nullptr) return;

  // Rows collect in a local data set that is moved out only at the end, so an exception during
  // reading leaves the caller's data set as it was.
  TDataSet result;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& p = r.get_properties(i);
    result.Fields.push_back({p.get_name(), FieldTypeOf(p.get_data_type(), kind)});
  }
  while (got) {
    std::vector<TDbValue>& row = result.Rows.emplace_back();
    row.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) row.push_back(ReadValue(r, i));
    got = st.fetch();
  }
  *out = std::move(result);
}

// Runs a statement once per row, prepared once, in one transaction (rolled back when a row fails).
void RunBatch(soci::session& s, const std::string& sql, const std::vector<TSqlParams>& rows) {
  if (rows.empty()) return;
  // The destructor rolls back unless commit was reached, so an exception from any row undoes the
  // rows before it.
  soci::transaction tr(s);
  {
    TBinder binder;
    soci::statement st(s);
    // The first row fixes the kind of each marker. The loop then sets that same row again, which
    // always matches, so it needs no special case.
    binder.Bind(st, rows.front());
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    for (const TSqlParams& row : rows) {
      binder.Set(row);
      st.execute(true);
    }
  }
  tr.commit();
}

void CallProcedure(soci::session& s, TDbKind kind, const std::string& driverId, const std::string& spName,
                   const std::vector<TProcParam>& inParams, std::string& sResult, bool AHaveRet) {
  if (kind != TDbKind::MySQL) throw soci::soci_error("stored procedures are not supported on " + driverId);
  // The procedure's parameters, in order. The name is only ever bound here; it reaches the CALL
  // text only after the database has confirmed that such a procedure exists.
  TDataSet declared;
  // The parameter modes decide how each argument is passed. A procedure without parameters gives
  // no rows here, just as an unknown name does, so a second query tells the two apart.
  RunStatement(s, kind,
               "SELECT PARAMETER_NAME, PARAMETER_MODE FROM information_schema.PARAMETERS "
               "WHERE SPECIFIC_SCHEMA = DATABASE() AND SPECIFIC_NAME = :name AND ROUTINE_TYPE = 'PROCEDURE' "
               "AND ORDINAL_POSITION > 0 ORDER BY ORDINAL_POSITION",
               {spName}, &declared);
  TDataSet exists;
  RunStatement(s, kind,
               "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
               "AND ROUTINE_NAME = :name AND ROUTINE_TYPE = 'PROCEDURE'",
               {spName}, &exists);
  if (exists.RecordCount() == 0) throw soci::soci_error("no stored procedure named " + spName);
  const std::string confirmed = ValueAsString(exists.Rows[0][0]);

  std::string args;
  TSqlParams values;
  int lastOutput = -1;
  for (std::size_t i = 0; i < declared.RecordCount(); ++i) {
    const std::string name = ValueAsString(declared.Rows[i][0]);
    const std::string mode = UpperName(ValueAsString(declared.Rows[i][1]));
    // User variables belong to the database session, so the SET, CALL and SELECT statements must
    // all run on this one connection.
    const std::string var = fmt::format("@vantrel_p{}", i);
    TSqlParam value;
    // Names compare without letter case and the first match wins; with no match the value stays
    // NULL.
    for (const auto& p : inParams) {
      if (UpperName(p.Name) == UpperName(name)) {
        value = p.Value;
        break;
      }
    }
    if (!args.empty()) args += ", ";
    if (mode == "IN") {
      args += fmt::format(":p{}", i);
      values.push_back(value);
    } else {
      // An output-only variable is set to NULL first, because a pooled connection may still hold a
      // value from an earlier call.
      RunStatement(s, kind, fmt::format("SET {} = :v", var), {mode == "INOUT" ? value : TSqlParam{}}, nullptr);
      args += var;
      // For parameters IN, OUT, INOUT the arguments become ":p0, @vantrel_p1, @vantrel_p2", values
      // holds one entry, and lastOutput ends as 2.
      lastOutput = static_cast<int>(i);
    }
  }
  // An identifier cannot be a bound parameter, so the name is quoted in backticks and a backtick
  // inside it is doubled: a`b becomes `a``b`.
  std::string quotedName = "`";
  for (char c : confirmed) quotedName += c == '`' ? std::string("``") : std::string(1, c);
  quotedName += "`";
  RunStatement(s, kind, fmt::format("CALL {}({})", quotedName, args), values, nullptr);
  // Without AHaveRet, or when the procedure has no output parameter, sResult keeps what the caller
  // had in it. A NULL output gives the empty text.
  if (AHaveRet && lastOutput >= 0) {
    TDataSet out;
    RunStatement(s, kind, fmt::format("SELECT @vantrel_p{}", lastOutput), {}, &out);
    sResult = out.RecordCount() > 0 && !out.Rows[0].empty() ? ValueAsString(out.Rows[0][0]) : std::string{};
  }
}

}  // namespace vantrel
