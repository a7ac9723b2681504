#include "service/core/Clock.h"

#include <atomic>
#include <thread>
#include <utility>

#include "service/core/os/SystemInfo.h"

namespace vantrel {

namespace {

class TSystemClock final : public TClock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    // A token without a stop state can never be stopped, so a plain sleep is enough.
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends by timeout or stop and returns false; the
    // stop flag then decides the result.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
  TWaitEnd WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) override {
    return WaitOnWakeup(d, stop, wake);
  }
  bool SetWall(WallTime t) override { return os::SetSystemClock(t); }
};

// Both are initialised before any code runs, so SystemClock() may be called from any static
// initialiser.
constinit TSystemClock gMachineClock;
constinit std::atomic<TClock*> gProcessClock{&gMachineClock};

}  // namespace

void TWakeup::Notify() {
  {
    TLockGuard lock(fLock);
    fNotified = true;
  }
  fChanged.notify_all();
}

bool TWakeup::Take() {
  TLockGuard lock(fLock);
  return std::exchange(fNotified, false);
}

TWaitEnd TClock::WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) {
  if (wake.Take()) return TWaitEnd::Woken;
  return SleepFor(d, stop) ? TWaitEnd::Elapsed : TWaitEnd::Stopped;
}

TWaitEnd TClock::WaitOnWakeup(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) {
  TLockGuard lock(wake.fLock);
  if (wake.fChanged.wait_for(wake.fLock, stop, d,
                             [&wake]() REQUIRES(wake.fLock) { return wake.fNotified; })) {
    wake.fNotified = false;
    return TWaitEnd::Woken;
  }
  return stop.stop_requested() ? TWaitEnd::Stopped : TWaitEnd::Elapsed;
}

TClock& MachineClock() { return gMachineClock; }

TClock& SystemClock() { return *gProcessClock.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in SystemClock, so a thread that sees the pointer
// sees the finished clock.
void ReplaceSystemClock(TClock& clock) { gProcessClock.store(&clock, std::memory_order_release); }

TManualClock::TManualClock(WallTime start) : fWall(start) {}

TClock::WallTime TManualClock::Now() const {
  TLockGuard lock(fLock);
  return fWall;
}

TClock::SteadyTime TManualClock::Steady() const {
  TLockGuard lock(fLock);
  return fSteady;
}

bool TManualClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  Advance(d);
  return true;
}

TWaitEnd TManualClock::WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) {
  if (stop.stop_requested()) return TWaitEnd::Stopped;
  if (wake.Take()) return TWaitEnd::Woken;
  Advance(d);
  return TWaitEnd::Elapsed;
}

void TManualClock::Advance(std::chrono::nanoseconds d) {
  TLockGuard lock(fLock);
  fWall += std::chrono::duration_cast<WallTime::duration>(d);
  fSteady += std::chrono::duration_cast<SteadyTime::duration>(d);
}

bool TManualClock::SetWall(WallTime t) {
  TLockGuard lock(fLock);
  fWall = t;
  return true;
}

}  // namespace vantrel
