// Date-times as the system exchanges them: a double counting days since 30 December 1899 in local
// time (0 means "never"), plus conversions between that form, broken-down local time and the
// machine's clock. Stateless; any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "service/core/Clock.h"

namespace vantrel {

using TDateTime = double;

// A local (wall-clock) date and time, broken down into fields.
struct TLocalTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  bool operator==(const TLocalTime&) const = default;
  bool SameDay(const TLocalTime& o) const { return year == o.year && month == o.month && day == o.day; }
};

constexpr std::int64_t kMsPerDay = 86'400'000;

// True when the fields name a real calendar date and time of day.
bool IsValidLocalTime(const TLocalTime& t);

// Milliseconds since 1899-12-30 00:00 counted on the local wall clock (no time-zone arithmetic).
std::int64_t LocalMilliseconds(const TLocalTime& t);
TLocalTime LocalTimeFromMilliseconds(std::int64_t ms);

TDateTime EncodeDateTime(const TLocalTime& t);
// Rounded to the millisecond.
TLocalTime DecodeDateTime(TDateTime dt);

// The machine's clock in local time, and back (the back conversion asks the time-zone rules).
TLocalTime ToLocalTime(TClock::WallTime t);
TClock::WallTime FromLocalTime(const TLocalTime& t);
TDateTime NowDateTime(const TClock& clock);

// "yyyy-mm-dd hh:nn:ss" and "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatDateTime(const TLocalTime& t);
std::string FormatDateTimeMs(const TLocalTime& t);
// Reads "yyyy-mm-dd", "yyyy-mm-dd hh:nn", "yyyy-mm-dd hh:nn:ss" or "yyyy-mm-dd hh:nn:ss.zzz"
// (month, day and time fields of one or two digits); nothing when the text is not such a date-time.
std::optional<TLocalTime> ParseLocalTime(std::string_view text);
// True when `text` is exactly "yyyy-mm-dd hh:nn:ss" (two-digit fields, nothing around it) naming a
// real date and time: the one form whose ordinal order is time order.
bool IsDateTimeText(std::string_view text);

}  // namespace vantrel
