// What the tests of the workers share: logs in a temporary folder read back line by line, a clock
// that lets a test drive a worker's thread one sleep at a time, and one on which time never moves
// (so that only a wake-up can run a worker's work).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/ServiceLogs.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {

// How long a test waits for a worker's thread to reach a point it must reach; only a broken worker
// ever makes it wait that long (a guard against hanging, not a measure of speed).
inline constexpr std::chrono::seconds kHangGuard{60};

// Every SleepFor waits until the test grants it (or the thread is told to stop, which gives false),
// then moves the clock by the time asked for. Between NextSleep and Grant the worker is parked in its
// sleep, so what the test reads then is stable.
class TSteppedClock final : public TClock {
 public:
  WallTime Now() const override { return fTime.Now(); }
  SteadyTime Steady() const override { return fTime.Steady(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(fLock);
    fAsked.push_back(d);
    fChanged.notify_all();
    if (!fChanged.wait(lock, stop, [this] { return fGrants > 0; })) return false;
    --fGrants;
    fTime.Advance(d);
    return true;
  }

  // The next sleep the worker asks for, once it asks; nothing if it never does.
  std::optional<std::chrono::nanoseconds> NextSleep() {
    std::unique_lock lock(fLock);
    if (!fChanged.wait_for(lock, kHangGuard, [this] { return !fAsked.empty(); })) return std::nullopt;
    const auto d = fAsked.front();
    fAsked.pop_front();
    return d;
  }
  // Moves time on without a sleep (work that takes a while).
  void Advance(std::chrono::nanoseconds d) { fTime.Advance(d); }
  void Grant() {
    std::lock_guard lock(fLock);
    ++fGrants;
    fChanged.notify_all();
  }
  // Grants the pending sleep and returns the one after it.
  std::optional<std::chrono::nanoseconds> Step() {
    Grant();
    return NextSleep();
  }

 private:
  TManualClock fTime;
  std::mutex fLock;
  std::condition_variable_any fChanged;
  std::deque<std::chrono::nanoseconds> fAsked;  // sleeps asked for and not yet seen by the test
  int fGrants = 0;
};

// Time stands still: a sleep lasts until the stop, a wait until a notice or the stop.
class TFrozenClock final : public TClock {
 public:
  WallTime Now() const override { return fTime.Now(); }
  SteadyTime Steady() const override { return fTime.Steady(); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  TWaitEnd WaitFor(std::chrono::nanoseconds, std::stop_token stop, TWakeup& wake) override {
    return WaitOnWakeup(std::chrono::hours(24), stop, wake);
  }

 private:
  TManualClock fTime;
};

// The five logs in a temporary folder.
class TLogsInTempDir {
 public:
  TLogsInTempDir() {
    TLogOptions options;
    options.folder = fDir.Path() / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
  }
  const TTempDir& Dir() const { return fDir; }
  // The lines written to `file` since the last call for that file.
  std::vector<std::string> NewLines(const std::string& file) {
    fLogs->FlushAll();
    const auto path = fDir.Path() / "log" / file;
    const auto lines = std::filesystem::exists(path) ? ReadLogTexts(path) : std::vector<std::string>{};
    std::size_t& seen = fSeen[file];
    const std::size_t from = std::min(seen, lines.size());
    seen = lines.size();
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }

 private:
  TTempDir fDir;
  std::unique_ptr<TServiceLogs> fLogs;
  std::map<std::string, std::size_t> fSeen;
};

}  // namespace vantrel::test
