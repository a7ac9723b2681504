// TPlatCommThread: the platform worker. Every 200 ms it runs one cycle: the submission of stored
// readings when due (hourly; 3 minutes after a failure; the first 3 minutes after the start), then
// the HTTPS heartbeat when due (every 45 s; 10 s after a failure; the first at once).
// TPlatCommSchedule is that cycle without the thread, so that it can be driven cycle by cycle.
//
// The jobs are functions bound by the program (TPlatformCalls) or by tests (fakes).
//
// Threads: TPlatCommSchedule::RunCycle on one thread at a time (the worker's). TPlatCommThread as
// TCyclicThread: made and freed by the core on the service thread; IsLive, LoopCount, Pause, Goon
// from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "service/core/Clock.h"
#include "service/workers/CyclicThread.h"
#include "service/workers/PeriodicJob.h"

namespace vantrel {

struct TPlatCommJobs {
  std::function<bool()> submit{};     // submits the stored readings; false when it failed
  std::function<bool()> heartbeat{};  // the HTTPS heartbeat; false when it failed
};

class TPlatCommSchedule {
 public:
  static constexpr std::chrono::minutes kSubmitPeriod{60};
  static constexpr std::chrono::minutes kSubmitRetry{3};
  static constexpr std::chrono::minutes kFirstSubmit{3};
  static constexpr std::chrono::seconds kHeartbeatPeriod{45};
  static constexpr std::chrono::seconds kHeartbeatRetry{10};

  // The clock's present moment is the start. An empty job is absent and skipped.
  TPlatCommSchedule(TPlatCommJobs jobs, TClock& clock);

  // One cycle. A job that throws ends the cycle; the exception goes to the caller.
  void RunCycle();

 private:
  TPlatCommJobs fJobs;
  TClock& fClock;
  TPeriodicJob fSubmit;
  TPeriodicJob fHeartbeat;
};

class TPlatCommThread final : public TCyclicThread {
 public:
  static constexpr std::chrono::milliseconds kCyclePause{200};

  // Starts at once; `paused` is the initial pause flag.
  explicit TPlatCommThread(TPlatCommJobs jobs, bool paused, TClock& clock);
  ~TPlatCommThread() override;

 private:
  void Cycle(std::stop_token stop) override;

  TPlatCommSchedule fSchedule;
};

}  // namespace vantrel
