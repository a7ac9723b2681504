#include "tests/service/timelapse/LapseClock.h"

#include <algorithm>

namespace vantrel::test {

TLapseClock::TLapseClock(double rate, WallTime start)
    : fRate(rate), fRealStart(MachineClock().Steady()), fWallStart(start) {}

std::chrono::nanoseconds TLapseClock::Lapsed() const {
  const auto real = std::chrono::duration<double, std::nano>(MachineClock().Steady() - fRealStart);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(real * fRate);
}

TClock::WallTime TLapseClock::Now() const {
  const auto lapsed = std::chrono::duration_cast<WallTime::duration>(Lapsed());
  std::lock_guard lock(fLock);
  return fWallStart + lapsed;
}

TClock::SteadyTime TLapseClock::Steady() const {
  return fRealStart + std::chrono::duration_cast<SteadyTime::duration>(Lapsed());
}

bool TLapseClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(d) / fRate);
  return MachineClock().SleepFor(std::max<std::chrono::nanoseconds>(real, std::chrono::milliseconds(1)), stop);
}

bool TLapseClock::SetWall(WallTime t) {
  const auto lapsed = std::chrono::duration_cast<WallTime::duration>(Lapsed());
  std::lock_guard lock(fLock);
  fWallStart = t - lapsed;
  return true;
}

}  // namespace vantrel::test
