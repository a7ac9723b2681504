// TBaseThread: the base of the service's workers. It owns one thread running Execute, and keeps the
// worker's liveness stamp, loop counter and pause flag. A derived class calls Start() at the end of
// its constructor and Stop() at the start of its destructor, so that Execute never runs on a half-
// built or half-destroyed object. Execute runs under the thread's guard: what it lets escape is
// written to SYS.log as "<ThreadName()> Err - <message>" and ends the thread, never the process.
// IsLive, LoopCount, Pause, Goon and Paused may be called from any
// thread; Start, Terminate, WaitFor and Stop by the owner only.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "service/core/Clock.h"

namespace vantrel {

class TBaseThread {
 public:
  static constexpr std::chrono::milliseconds kLiveWindow{60'000};

  explicit TBaseThread(bool paused, TClock& clock);
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // True when a working cycle ended no more than a minute ago.
  bool IsLive() const;
  std::uint64_t LoopCount() const { return fLoopCount.load(std::memory_order_relaxed); }
  // Time since the last working cycle ended, on the worker's clock; nullopt when none has.
  std::optional<std::chrono::nanoseconds> SinceLastLoop() const;

  void Pause() { fPaused.store(true, std::memory_order_relaxed); }
  void Goon() { fPaused.store(false, std::memory_order_relaxed); }
  bool Paused() const { return fPaused.load(std::memory_order_relaxed); }

  void Terminate() { fThread.request_stop(); }
  void WaitFor();
  void Stop() {
    Terminate();
    WaitFor();
  }

 protected:
  void Start();
  // The thread body: loops until `stop` is requested (or the service closes).
  virtual void Execute(std::stop_token stop) = 0;
  // The name the thread's guard writes its line under.
  virtual std::string_view ThreadName() const { return "TBaseThread.Execute"; }
  // Called by Execute at the end of each working cycle.
  void LoopDone();
  TClock& Clock() const { return fClock; }

 private:
  TClock& fClock;
  std::atomic<bool> fPaused;
  std::atomic<std::uint64_t> fLoopCount{0};
  std::atomic<std::int64_t> fLastLoopNs{0};  // steady time of the last cycle; 0 = never
  std::jthread fThread;
};

}  // namespace vantrel
