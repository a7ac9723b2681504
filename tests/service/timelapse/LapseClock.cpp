/*
 * Turns the machine's steady time into a faster clock. A background thread adds capped slices of
 * real time to a counter; Lapsed adds what has passed since the last tick and multiplies by the
 * rate, and Now and Steady each add that to their own start. Waits go the other way: divided by
 * the rate, then handed to the machine's clock.
 */
#include "tests/service/timelapse/LapseClock.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace vantrel::test {

TLapseClock::TLapseClock(double rate, WallTime start, std::filesystem::path timeFile)
    : fRate(rate),
      fRealStart(MachineClock().Steady()),
      fTimeFile(std::move(timeFile)),
      fWallStart(start),
      fLastTick(fRealStart),
      fTicker([this](std::stop_token stop) { Tick(stop); }) {}

TLapseClock::~TLapseClock() {
  fTicker.request_stop();
  if (fTicker.joinable()) fTicker.join();
}

void TLapseClock::Tick(std::stop_token stop) {
  for (unsigned tick = 0; MachineClock().SleepFor(std::chrono::milliseconds(1), stop); ++tick) {
    const SteadyTime now = MachineClock().Steady();
    {
      std::lock_guard lock(fLock);
      fCounted += std::min<std::chrono::nanoseconds>(now - fLastTick, kStallCap);
      fLastTick = now;
    }
    // Outside the locked block, because WriteTimeFile calls Now, which takes fLock itself, and a
    // std::mutex cannot be taken twice by one thread.
    if (tick % 20 == 0 && !fTimeFile.empty()) WriteTimeFile();
  }
}

// Written whole under another name, then renamed: a reader sees the old time or the new one.
void TLapseClock::WriteTimeFile() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  std::filesystem::path part = fTimeFile;
  part += ".new";
  {
    std::ofstream out(part, std::ios::trunc);
    out << seconds << "\n";
    if (!out) return;
  }
  // With an error code a failed rename is ignored; an exception leaving the ticker thread would
  // end the process.
  std::error_code ec;
  std::filesystem::rename(part, fTimeFile, ec);
}

std::chrono::nanoseconds TLapseClock::Lapsed() const {
  const SteadyTime now = MachineClock().Steady();
  std::chrono::nanoseconds real;
  {
    std::lock_guard lock(fLock);
    // The ticker may move fLastTick past `now`, which was read before the lock; the lower bound
    // turns that negative difference into 0.
    real = fCounted + std::clamp<std::chrono::nanoseconds>(now - fLastTick, std::chrono::nanoseconds(0), kStallCap);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::nano>(real) * fRate);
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
  // At rate 60, a 60 s wait takes 1 s; 10 ms would be 0.17 ms and is raised to 1 ms.
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(d) / fRate);
  return MachineClock().SleepFor(std::max<std::chrono::nanoseconds>(real, std::chrono::milliseconds(1)), stop);
}

TWaitEnd TLapseClock::WaitFor(std::chrono::nanoseconds d, std::stop_token stop, TWakeup& wake) {
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(d) / fRate);
  return MachineClock().WaitFor(std::max<std::chrono::nanoseconds>(real, std::chrono::milliseconds(1)), stop, wake);
}

bool TLapseClock::SetWall(WallTime t) {
  const auto lapsed = std::chrono::duration_cast<WallTime::duration>(Lapsed());
  std::lock_guard lock(fLock);
  // Start plus lapsed now equals `t`; Steady does not use fWallStart and does not jump.
  fWallStart = t - lapsed;
  return true;
}

}  // namespace vantrel::test
