// The wall-clock times the service accepts from outside (the platform's heartbeat, which would set
// the machine's clock to one): not before the day this program was built (the date of its sources,
// compiled in), not after the last millisecond the service's identifiers can carry
// (TSnowflakeAlgorithm: 2089-09-06 23:47:35 local), and never after 2099-12-31 23:59:59. A clock
// outside them would make every identifier and every meter's clock wrong. Stateless; any thread.
#pragma once

#include <cstdint>

#include "service/core/DateTime.h"

namespace vantrel {

// 00:00:00 of the build date.
TLocalTime BuildDate();
// The last moment accepted (to the millisecond).
TLocalTime LatestAcceptedTime();
// True when `t` is a real date and time from BuildDate() to LatestAcceptedTime(), both included.
bool IsAcceptedClockTime(const TLocalTime& t);

}  // namespace vantrel
