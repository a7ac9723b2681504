// A clock on which time runs `rate` times faster than on the machine's, from a chosen start: the
// test build of the service (vantrel-timelapse) lives a day of its schedules in minutes on it.
// Waits of the service take 1/rate of their time, at least a millisecond of real time (a loop that
// waits 10 ms then runs at most a thousand times a real second). Setting the wall clock moves this
// clock only, never the machine's.
//
// Its time is counted by a ticker thread of its own, once a real millisecond, and a tick counts at
// most kStallCap of real time however late it comes: when the process is held up (a loaded machine
// leaves it without a processor for tens of milliseconds), its clock stands still too, instead of
// leaping seconds of its time past the meters' answers. The run then takes a little longer; the
// ticker writes the clock's time (whole seconds since the epoch) to a file every 20 ms when asked,
// so that a test knows where the service stands.
//
// Any thread; the ticker belongs to the clock and ends with it.
#pragma once

#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "service/core/Clock.h"

namespace vantrel::test {

class TLapseClock final : public TClock {
 public:
  // The most real time one tick counts.
  static constexpr std::chrono::milliseconds kStallCap{4};

  // `timeFile` empty: no file.
  TLapseClock(double rate, WallTime start, std::filesystem::path timeFile = {});
  ~TLapseClock() override;
  TLapseClock(const TLapseClock&) = delete;
  TLapseClock& operator=(const TLapseClock&) = delete;

  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  // A notice ends the wait at once, as on the machine's clock.
  TWaitEnd WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) override;
  bool SetWall(WallTime t) override;

 private:
  // The real time counted since the start (stalls capped), stretched by the rate.
  std::chrono::nanoseconds Lapsed() const;
  void Tick(std::stop_token stop);
  void WriteTimeFile() const;

  const double fRate;
  const SteadyTime fRealStart;
  const std::filesystem::path fTimeFile;
  mutable std::mutex fLock;  // guards the three below
  WallTime fWallStart;
  std::chrono::nanoseconds fCounted{0};  // real time counted up to the last tick
  SteadyTime fLastTick;                  // the machine's steady time of the last tick
  std::jthread fTicker;                  // last: started once the rest is set
};

}  // namespace vantrel::test
