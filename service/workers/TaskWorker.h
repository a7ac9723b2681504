// TTaskThread: the task worker. Every 200 ms it runs one cycle (200 ms from the start of one to the
// start of the next, so that a pass over a large site does not stretch the period): one dispatch
// pass, one collection pass, and the clean-up of the ring tables when due (hourly; 3 minutes after
// a failure). TTaskSchedule is that cycle without the thread, so that it can be driven cycle by
// cycle; the worker owns one.
//
// Between two cycles the worker waits on the ready links' wake-up (TTaskJobs::wake): each notice
// runs the dispatch of the links noted ready (distributeReady) at once, and the worker then sleeps
// what is left until the next cycle. The cycle stays for what is timed (the in-flight gates and the
// give-ups, heartbeats, collection) and takes up anything a notice missed.
//
// The device-list synchronisation is not a job of this worker: it runs on the device-list worker
// (DeviceSyncWorker.h), so that a platform slow to answer its pages never holds dispatch up; its
// reload pauses the passes through the gate they hold (TReloadGate), for as long as the entries
// take to be replaced.
//
// The jobs are functions, so the worker knows nothing of the registries or the TCP services; the
// program binds them (WorkerFactory.cpp), tests give fakes. They run on the worker's thread, one
// after the other, never overlapping.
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
  std::function<void()> distribute{};   // one dispatch pass
  std::function<void()> collect{};      // one pass of the scheduled collection
  std::function<bool()> cleanUp{};      // releases the idle slots of both ring tables; false when it failed
  std::function<void()> distributeReady{};  // dispatch of the links noted ready, between cycles
  TWakeup* wake = nullptr;                  // notified when links are noted ready; null: cycles only
};

class TTaskSchedule {
 public:
  static constexpr std::chrono::minutes kCleanUpPeriod{60};
  static constexpr std::chrono::minutes kCleanUpRetry{3};

  // The clock's present moment is the start: the clean-up is due an hour later. An empty job is
  // absent and skipped.
  TTaskSchedule(TTaskJobs jobs, TClock& clock);

  // One cycle. A job that throws ends the cycle; the exception goes to the caller.
  void RunCycle();
  // The work of a wake-up between cycles: the dispatch of the links noted ready.
  void RunWoken();

 private:
  TTaskJobs fJobs;
  TClock& fClock;
  TPeriodicJob fCleanUp;
};

class TTaskThread final : public TCyclicThread {
 public:
  static constexpr std::chrono::milliseconds kCyclePause{200};

  // Starts at once; `paused` is the initial pause flag.
  explicit TTaskThread(TTaskJobs jobs, bool paused, TClock& clock);
  ~TTaskThread() override;

 private:
  void Cycle(std::stop_token stop) override;
  void Woken(std::stop_token stop) override;

  TTaskSchedule fSchedule;
};

}  // namespace vantrel
