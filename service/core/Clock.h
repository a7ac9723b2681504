// The one source of time for everything that reads the clock or waits on it.
// Production code uses SystemClock(); tests hand a TManualClock to the object under test and move
// time forward instead of sleeping. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "service/core/Mutex.h"

namespace vantrel {

// A wake-up one thread gives another that waits on a clock (TClock::WaitFor): Notify makes the
// current wait, or the next one, end at once. Notices do not add up: several before a wait end one
// wait. Any thread.
class TWakeup {
 public:
  void Notify();
  // Clears the notice; true when there was one.
  bool Take();

 private:
  friend class TClock;
  TMutex fLock;
  std::condition_variable_any fChanged;  // waits on fLock itself, with the waiter's stop token
  bool fNotified GUARDED_BY(fLock) = false;
};

// How a TClock::WaitFor ended.
enum class TWaitEnd { Elapsed, Woken, Stopped };

class TClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~TClock() = default;
  // Wall-clock time (what the clock on the wall says; may jump when the clock is set).
  virtual WallTime Now() const = 0;
  // Monotonic time for measuring intervals; never jumps.
  virtual SteadyTime Steady() const = 0;
  // Waits for `d` or until `stop` is requested. Returns false when stopped early.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
  // Waits like SleepFor, and also ends at once when `wake` is notified (Woken; the notice is
  // taken). The machine's clocks wait on the wake-up itself; a clock of a test that only overrides
  // SleepFor sees a notice given before the wait, and otherwise sleeps the whole time.
  virtual TWaitEnd WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake);
  // Sets the wall clock (for the machine's clocks: the machine's clock, which needs the right to).
  // True when it was set; a clock that cannot be set says false.
  virtual bool SetWall(WallTime /*t*/) { return false; }

 protected:
  // The wait on the wake-up's own condition, for up to `d` of the machine's time.
  static TWaitEnd WaitOnWakeup(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake);
};

// The clocks of the process: the machine's, unless ReplaceSystemClock put another in their place.
TClock& SystemClock();

// The machine's own clocks, whatever SystemClock() returns.
TClock& MachineClock();

// Puts `clock` in place of the machine's clocks for the whole process: every later SystemClock()
// returns it. Only the test build of the service that lives a day in minutes calls it (the shipped
// program never does), first thing in main, before any thread starts; `clock` lives until exit.
void ReplaceSystemClock(TClock& clock);

// A clock that only moves when told to. SleepFor advances it by the requested time at once, so a
// loop that sleeps runs at full speed under test while seeing the time it expects.
class TManualClock final : public TClock {
 public:
  explicit TManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}});

  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  // A notice ends the wait at once without moving the clock; otherwise the clock moves by `d`.
  TWaitEnd WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) override;

  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (like setting the computer's clock); the steady clock does not move.
  bool SetWall(WallTime t) override;

 private:
  mutable TMutex fLock;
  WallTime fWall GUARDED_BY(fLock);
  SteadyTime fSteady GUARDED_BY(fLock){};
};

}  // namespace vantrel
