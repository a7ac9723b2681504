// A clock on which time runs `rate` times faster than on the machine's, from a chosen start: the
// test build of the service (vantrel-timelapse) lives a day of its schedules in minutes on it.
// Waits of the service take 1/rate of their time, at least a millisecond of real time (a loop that
// waits 10 ms then runs at most a thousand times a real second). Setting the wall clock moves this
// clock only, never the machine's. Any thread.
#pragma once

#include <mutex>

#include "service/core/Clock.h"

namespace vantrel::test {

class TLapseClock final : public TClock {
 public:
  TLapseClock(double rate, WallTime start);

  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  bool SetWall(WallTime t) override;

 private:
  // The real time since the start, stretched by the rate.
  std::chrono::nanoseconds Lapsed() const;

  const double fRate;
  const SteadyTime fRealStart;
  mutable std::mutex fLock;  // guards fWallStart
  WallTime fWallStart;
};

}  // namespace vantrel::test
