#include "service/core/ClockBounds.h"

#include <algorithm>

#include "service/core/Snowflake.h"

// "yyyy-mm-dd": the date of the sources this program was built from (service/core/CMakeLists.txt).
#ifndef VANTREL_BUILD_DATE
#error "VANTREL_BUILD_DATE must name the build date"
#endif

namespace vantrel {

namespace {

// A far bound of its own, whatever the identifiers could carry.
constexpr TLocalTime kFarBound{2099, 12, 31, 23, 59, 59, 999};

std::int64_t LatestAcceptedMs() {
  return std::min(LocalMilliseconds(kFarBound), TSnowflakeAlgorithm::LastLocalMs());
}

}  // namespace

TLocalTime BuildDate() {
  // A date that does not read (not possible from the build) falls back to the identifiers' epoch,
  // the earliest time they can carry.
  static const TLocalTime date = [] {
    const auto parsed = ParseLocalTime(VANTREL_BUILD_DATE);
    return parsed ? TLocalTime{parsed->year, parsed->month, parsed->day, 0, 0, 0, 0}
                  : LocalTimeFromMilliseconds(TSnowflakeAlgorithm::EpochLocalMs());
  }();
  return date;
}

TLocalTime LatestAcceptedTime() {
  return LocalTimeFromMilliseconds(LatestAcceptedMs());
}

bool IsAcceptedClockTime(const TLocalTime& t) {
  if (!IsValidLocalTime(t)) return false;
  const std::int64_t ms = LocalMilliseconds(t);
  return ms >= LocalMilliseconds(BuildDate()) && ms <= LatestAcceptedMs();
}

}  // namespace vantrel
