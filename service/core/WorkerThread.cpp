#include "service/core/WorkerThread.h"

#include "service/core/Guard.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

TBaseThread::TBaseThread(bool paused, TClock& clock) : fClock(clock), fPaused(paused) {}

TBaseThread::~TBaseThread() { Stop(); }

void TBaseThread::Start() {
  fThread = std::jthread([this](std::stop_token stop) {
    const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
    GuardThread(ThreadName(), [&] { Execute(stop); });
  });
}

void TBaseThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

void TBaseThread::LoopDone() {
  // Stored +1 so that a steady clock reading of exactly 0 (a fresh manual clock) is not "never".
  fLastLoopNs.store(fClock.Steady().time_since_epoch().count() + 1, std::memory_order_relaxed);
  fLoopCount.fetch_add(1, std::memory_order_relaxed);
}

bool TBaseThread::IsLive() const {
  const std::int64_t last = fLastLoopNs.load(std::memory_order_relaxed);
  if (last == 0) return false;
  const std::int64_t now = fClock.Steady().time_since_epoch().count() + 1;
  return std::chrono::steady_clock::duration{now - last} <= kLiveWindow;
}

std::optional<std::chrono::nanoseconds> TBaseThread::SinceLastLoop() const {
  const std::int64_t last = fLastLoopNs.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  const std::int64_t now = fClock.Steady().time_since_epoch().count() + 1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::duration{now - last});
}

}  // namespace vantrel
