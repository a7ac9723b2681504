/*
 * Converts between calendar fields, milliseconds, TDateTime and the clock's time, and formats and
 * parses date text. The pure calendar path goes through day numbers counted from 1899-12-30 and
 * knows no time zone; only ToLocalTime and FromLocalTime use the C library's zone rules. Parsing
 * checks the shape of the text first and the ranges afterwards.
 */
#include "service/core/DateTime.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace vantrel {

namespace {

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian calendar).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so a leap day comes last and January and February count
  // to the year before.
  y -= m <= 2;
  // Truncating division would round negative years up, so 399 is taken off first: year -1 falls in
  // era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 gives the days before month n counted from March: 0, 31, 61 for March,
  // April, May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The terms take out leap days: day 1460, the last of a four-year cycle, gives (1460 - 1) / 365
  // = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

// Day zero of TDateTime, -25569 when counted from 1970-01-01.
constexpr std::int64_t kDaysTo1899 = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool IsValidLocalTime(const TLocalTime& t) {
  // Month is checked before DaysInMonth, which uses it as a table index.
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
         t.minute < 60 && t.second >= 0 && t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
}

std::int64_t LocalMilliseconds(const TLocalTime& t) {
  const std::int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
                            kDaysTo1899;
  return days * kMsPerDay + ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

TLocalTime LocalTimeFromMilliseconds(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // Division truncates toward zero, so -1 ms first gives day 0 and rest -1; the step back makes it
  // 23:59:59.999 on 1899-12-29.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  TLocalTime t;
  CivilFromDays(days + kDaysTo1899, t.year, t.month, t.day);
  t.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  t.second = static_cast<int>(rest % 60);
  rest /= 60;
  t.minute = static_cast<int>(rest % 60);
  t.hour = static_cast<int>(rest / 60);
  return t;
}

TDateTime EncodeDateTime(const TLocalTime& t) {
  // Whole days plus a fraction: 1900-01-01 06:00 is 2.25.
  return static_cast<double>(LocalMilliseconds(t)) / static_cast<double>(kMsPerDay);
}

TLocalTime DecodeDateTime(TDateTime dt) {
  // Rounding to the nearest millisecond absorbs the error of the binary fraction; truncation could
  // lose a millisecond.
  return LocalTimeFromMilliseconds(std::llround(dt * static_cast<double>(kMsPerDay)));
}

TLocalTime ToLocalTime(TClock::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  // The time-zone conversion takes a lock inside the C library and is the dearest part of reading
  // the clock; within one second its result cannot change, so each thread keeps its last one.
  struct TCache {
    std::time_t secs = 0;
    // Needed because second 0 is a real time and cannot mark an empty cache.
    bool valid = false;
    std::tm tm{};
  };
  thread_local TCache cache;
  if (!cache.valid || cache.secs != secs) {
    localtime_r(&secs, &cache.tm);
    cache.secs = secs;
    cache.valid = true;
  }
  const std::tm& tm = cache.tm;
  return TLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli};
}

TClock::WallTime FromLocalTime(const TLocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  return TClock::WallTime{std::chrono::seconds{secs} + std::chrono::milliseconds{t.millisecond}};
}

TDateTime NowDateTime(const TClock& clock) { return EncodeDateTime(ToLocalTime(clock.Now())); }

std::string FormatDateTime(const TLocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string FormatDateTimeMs(const TLocalTime& t) {
  return fmt::format("{}.{:03}", FormatDateTime(t), t.millisecond);
}

namespace {

// Reads 1..maxDigits decimal digits at `pos`.
bool ReadNumber(std::string_view s, std::size_t& pos, int minDigits, int maxDigits, int& out) {
  int digits = 0;
  int value = 0;
  // Stops at maxDigits and leaves further digits to the caller, whose next Expect or end check
  // then refuses them: 20245-01-01 fails at the first dash.
  while (pos < s.size() && digits < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  out = value;
  return digits >= minDigits;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  // pos moves only on a match, so a caller can also probe for an optional part.
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<TLocalTime> ParseLocalTime(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  TLocalTime t{};
  std::size_t pos = 0;
  if (!ReadNumber(text, pos, 4, 4, t.year) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 1, 2, t.month) ||
      !Expect(text, pos, '-') || !ReadNumber(text, pos, 1, 2, t.day)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (!Expect(text, pos, ' ')) return std::nullopt;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!ReadNumber(text, pos, 1, 2, t.hour) || !Expect(text, pos, ':') || !ReadNumber(text, pos, 1, 2, t.minute)) {
      return std::nullopt;
    }
    if (Expect(text, pos, ':')) {
      if (!ReadNumber(text, pos, 1, 2, t.second)) return std::nullopt;
      // A fraction must have exactly three digits: .5 is refused here and .1234 by the end check
      // below.
      if (Expect(text, pos, '.') && !ReadNumber(text, pos, 3, 3, t.millisecond)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }
  // Catches well-formed text that names no real time, such as 2023-02-29.
  if (!IsValidLocalTime(t)) return std::nullopt;
  return t;
}

bool IsDateTimeText(std::string_view text) {
  if (text.size() != 19) return false;
  const auto parsed = ParseLocalTime(text);
  // The round trip refuses text that parses but is not padded: 2024-1-05 10:20:30 with a trailing
  // space also has 19 characters.
  return parsed && FormatDateTime(*parsed) == text;
}

}  // namespace vantrel
