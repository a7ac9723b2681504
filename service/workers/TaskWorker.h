// TTaskThread: the task worker. Every 200 ms it runs one cycle (200 ms from the start of one to the
// start of the next, so that a pass over a large site does not stretch the period): the device-list synchronisation when
// due (hourly; 3 minutes after a failure; the first at once), one dispatch pass, one collection pass,
// and the clean-up of the ring tables when due (hourly; 3 minutes after a failure). TTaskSchedule is
// that cycle without the thread, so that it can be driven cycle by cycle; the worker owns one.
//
// Between two cycles the worker waits on the ready links' wake-up (TTaskJobs::wake): each notice
// runs the dispatch of the links noted ready (distributeReady) at once, and the worker then sleeps
// what is left until the next cycle. The cycle stays for what is timed (the in-flight gates and the
// give-ups, heartbeats, collection, the synchronisation) and takes up anything a notice missed.
//
// The jobs are functions, so the worker knows nothing of HTTPS, the registries or the TCP services;
// the program binds them (Main.cpp), tests give fakes. They run on the worker's thread, one after the
// other, never overlapping: while the synchronisation runs, nothing is dispatched, so it must end
// (TPlatformCalls bounds its pages), and it is handed the worker's stop token, so that a stop does
// not wait for it.
//
// Threads: TTaskSchedule::RunCycle on one thread at a time (the worker's). TTaskThread as
// TCyclicThread: made and freed by the core on the service thread; IsLive, LoopCount, Pause, Goon
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "service/core/Clock.h"
#include "service/workers/CyclicThread.h"
#include "service/workers/PeriodicJob.h"

namespace vantrel {

struct TTaskJobs {
  // The device-list synchronisation; false when it failed. The stop token is the worker's: a
  // synchronisation that waits between its pages ends its wait when the worker is told to stop.
  std::function<bool(std::stop_token)> synchronise{};
  std::function<void()> distribute{};   // one dispatch pass
  std::function<void()> collect{};      // one pass of the scheduled collection
  std::function<bool()> cleanUp{};      // releases the idle slots of both ring tables; false when it failed
  std::function<void()> distributeReady{};  // dispatch of the links noted ready, between cycles
  TWakeup* wake = nullptr;                  // notified when links are noted ready; null: cycles only
};

class TTaskSchedule {
 public:
  static constexpr std::chrono::minutes kSyncPeriod{60};
  static constexpr std::chrono::minutes kSyncRetry{3};
  static constexpr std::chrono::minutes kCleanUpPeriod{60};
  static constexpr std::chrono::minutes kCleanUpRetry{3};

  // The clock's present moment is the start: the synchronisation is due at once, the clean-up an
  // hour later. An empty job is absent and skipped.
  TTaskSchedule(TTaskJobs jobs, TClock& clock);

  // One cycle. A job that throws ends the cycle; the exception goes to the caller. `stop` goes to
  // the synchronisation.
  void RunCycle(std::stop_token stop = {});
  // The work of a wake-up between cycles: the dispatch of the links noted ready.
  void RunWoken();

 private:
  TTaskJobs fJobs;
  TClock& fClock;
  TPeriodicJob fSync;
  TPeriodicJob fCleanUp;
};

class TTaskThread final : public TCyclicThread {
 public:
  static constexpr std::chrono::milliseconds kCyclePause{200};

  // Starts at once; `paused` is the initial pause flag.
  explicit TTaskThread(TTaskJobs jobs, bool paused = false, TClock& clock = SystemClock());
  ~TTaskThread() override;

 private:
  void Cycle(std::stop_token stop) override;
  void Woken(std::stop_token stop) override;

  TTaskSchedule fSchedule;
};

}  // namespace vantrel
