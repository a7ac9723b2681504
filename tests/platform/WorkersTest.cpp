// The four workers: when their periodic jobs run (first run, normal period, period after a failure),
// the order of a task cycle, pausing, liveness, a failing cycle, and a stop that wakes them all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/app/AppCore.h"
#include "service/workers/DeviceSyncWorker.h"
#include "service/workers/PlatformWorker.h"
#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "service/workers/TaskWorker.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records when each job ran (seconds after the start) and answers from a script, then true.
class TJobRecorder {
 public:
  explicit TJobRecorder(TClock& clock) : fClock(clock), fStart(clock.Steady()) {}
  std::function<bool()> Job(const std::string& name) {
    return [this, name] {
      fRuns[name].push_back(std::chrono::duration<double>(fClock.Steady() - fStart).count());
      fOrder.push_back(name);
      auto& script = fScripts[name];
      if (script.empty()) return true;
      const bool answer = script.front();
      script.erase(script.begin());
      return answer;
    };
  }
  std::function<void()> Pass(const std::string& name) {
    return [job = Job(name)] { job(); };
  }
  void Script(const std::string& name, std::vector<bool> answers) { fScripts[name] = std::move(answers); }
  const std::vector<double>& Runs(const std::string& name) { return fRuns[name]; }
  std::vector<std::string> TakeOrder() { return std::exchange(fOrder, {}); }

 private:
  TClock& fClock;
  TClock::SteadyTime fStart;
  std::map<std::string, std::vector<double>> fRuns;
  std::map<std::string, std::vector<bool>> fScripts;
  std::vector<std::string> fOrder;
};

TTaskJobs TaskJobs(TJobRecorder& r) {
  return {.distribute = r.Pass("distribute"), .collect = r.Pass("collect"), .cleanUp = r.Job("cleanUp")};
}

TDeviceSyncJobs DeviceSyncJobs(TJobRecorder& r) {
  return {.synchronise = [job = r.Job("synchronise")](std::stop_token) { return job(); }};
}

TPlatCommJobs PlatCommJobs(TJobRecorder& r) { return {.submit = r.Job("submit"), .heartbeat = r.Job("heartbeat")}; }

// The three schedules run side by side, cycle by cycle, with the 200 ms pause their threads take.
TEST(WorkerSchedule, PeriodicJobsRunOnTime) {
  struct TCase {
    const char* job;
    std::vector<bool> answers;  // then true
    std::chrono::minutes horizon;
    std::vector<double> expectedSeconds;
  };
  const TCase cases[] = {
      {"synchronise", {}, 130min, {0, 3600, 7200}},  // first at once, then hourly
      {"synchronise", {false}, 70min, {0, 180, 3780}},
      {"synchronise", {false, false}, 7min, {0, 180, 360}},
      {"cleanUp", {}, 130min, {3600, 7200}},  // first an hour after the start
      {"cleanUp", {false}, 70min, {3600, 3780}},
      {"submit", {}, 130min, {180, 3780, 7380}},  // first 3 minutes after the start
      {"submit", {false}, 7min, {180, 360}},
      {"heartbeat", {}, 1min, {0, 45}},  // first at once, then every 45 s
      {"heartbeat", {true, true, false}, 2min, {0, 45, 90, 100}},
      {"heartbeat", {false}, 1min, {0, 10, 55}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " after " + std::to_string(c.answers.size()) + " scripted answers");
    TManualClock clock;
    TJobRecorder recorder(clock);
    recorder.Script(c.job, c.answers);
    TTaskSchedule task(TaskJobs(recorder), clock);
    TDeviceSyncSchedule sync(DeviceSyncJobs(recorder), clock);
    TPlatCommSchedule plat(PlatCommJobs(recorder), clock);
    const auto end = clock.Steady() + c.horizon;
    while (clock.Steady() <= end) {
      task.RunCycle();
      sync.RunCycle();
      plat.RunCycle();
      clock.Advance(TTaskThread::kCyclePause);
    }
    EXPECT_THAT(recorder.Runs(c.job), ElementsAreArray(c.expectedSeconds));
  }
}

TEST(WorkerSchedule, ATaskCycleDispatchesCollectsAndCleansUpLast) {
  TManualClock clock;
  TJobRecorder recorder(clock);
  TTaskSchedule task(TaskJobs(recorder), clock);
  task.RunCycle();
  EXPECT_THAT(recorder.TakeOrder(), ElementsAre("distribute", "collect"));
  clock.Advance(TTaskSchedule::kCleanUpPeriod);
  task.RunCycle();
  EXPECT_THAT(recorder.TakeOrder(), ElementsAre("distribute", "collect", "cleanUp"));
}

// A synchronisation that throws counts as failed: the next try comes after the retry period.
TEST(WorkerSchedule, AThrowingSynchronisationIsRetriedAfterThreeMinutes) {
  TManualClock clock;
  int runs = 0;
  TDeviceSyncSchedule sync({.synchronise = [&](std::stop_token) -> bool {
                             if (++runs == 1) throw std::runtime_error("boom");
                             return true;
                           }},
                           clock);
  const auto start = clock.Steady();
  EXPECT_THROW(sync.RunCycle(), std::runtime_error);
  EXPECT_EQ(sync.NextDue(), start + TDeviceSyncSchedule::kSyncRetry);
  clock.Advance(TDeviceSyncSchedule::kSyncRetry);
  sync.RunCycle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(sync.NextDue(), start + TDeviceSyncSchedule::kSyncRetry + TDeviceSyncSchedule::kSyncPeriod);
}

// One worker of each kind, made paused, whose work (a dispatch pass, a heartbeat, a write) calls
// `work`.
struct TWorkerKindCase {
  const char* name;
  std::chrono::milliseconds cyclePause;
  std::function<std::unique_ptr<TBaseThread>(TClock&, std::function<bool()> work)> make;
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  std::vector<TWorkerKindCase> Kinds() {
    return {
        {"TTaskThread", TTaskThread::kCyclePause,
         [](TClock& clock, std::function<bool()> work) {
           return std::make_unique<TTaskThread>(TTaskJobs{.distribute = [work] { work(); }}, true, clock);
         }},
        {"TDeviceSyncThread", TDeviceSyncThread::kCyclePause,
         [](TClock& clock, std::function<bool()> work) {
           return std::make_unique<TDeviceSyncThread>(
               TDeviceSyncJobs{.synchronise = [work](std::stop_token) { return work(); }}, true, clock);
         }},
        {"TPlatCommThread", TPlatCommThread::kCyclePause,
         [](TClock& clock, std::function<bool()> work) {
           return std::make_unique<TPlatCommThread>(TPlatCommJobs{.heartbeat = work}, true, clock);
         }},
        {"TWSCommThread", TWSCommThread::kCyclePause,
         [this](TClock& clock, std::function<bool()> work) {
           fQueue.WriteWSQueue("reply");
           return std::make_unique<TWSCommThread>(
               fQueue,
               TWSLink{.connected = [] { return true; }, .write = [work](const std::string&) { return work(); }},
               true, clock);
         }},
    };
  }

  TLogsInTempDir fLogs;
  TWSSendQueue fQueue{SystemClock()};
};

TEST_F(WorkerThreadTest, PausedWorkersOnlySleepAndLivenessFollowsTheCycles) {
  for (const auto& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    TSteppedClock clock;
    std::atomic<int> work{0};
    auto worker = kind.make(clock, [&work] { return ++work > 0; });

    EXPECT_EQ(clock.NextSleep(), std::chrono::nanoseconds(200ms));
    EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(200ms));
    EXPECT_EQ(work, 0);
    EXPECT_EQ(worker->LoopCount(), 0u);
    EXPECT_FALSE(worker->IsLive()) << "no cycle has ended yet";

    worker->Goon();
    EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(kind.cyclePause));
    EXPECT_EQ(work, 1);
    EXPECT_EQ(worker->LoopCount(), 1u);
    EXPECT_TRUE(worker->IsLive());

    worker->Pause();
    EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(200ms));
    // 60 s after the last cycle the worker is still live; one paused sleep later it is not.
    for (int i = 0; i < 299; ++i) ASSERT_EQ(clock.Step(), std::chrono::nanoseconds(200ms));
    EXPECT_TRUE(worker->IsLive());
    EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(200ms));
    EXPECT_FALSE(worker->IsLive());
    EXPECT_EQ(worker->LoopCount(), 1u);
    EXPECT_EQ(work, 1);
  }
}

// The task worker starts its cycles 200 ms apart however long a pass takes, and still rests a
// tenth of that between two passes that each take longer than the period.
TEST_F(WorkerThreadTest, TheTaskWorkersPeriodCountsFromTheStartOfEachCycle) {
  TSteppedClock clock;
  std::atomic<int> pass{0};
  const std::chrono::milliseconds passTimes[] = {0ms, 150ms, 170ms, 450ms};
  TTaskThread worker(TTaskJobs{.distribute = [&] { clock.Advance(passTimes[std::min(pass++, 3)]); }}, false, clock);
  EXPECT_EQ(clock.NextSleep(), std::chrono::nanoseconds(200ms));
  EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(50ms));
  EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(30ms));
  EXPECT_EQ(clock.Step(), std::chrono::nanoseconds(20ms));
}

TEST_F(WorkerThreadTest, AFailingCycleIsLoggedAndTheNextFollows) {
  struct TCase {
    const char* line;
    std::function<std::unique_ptr<TBaseThread>(TClock&, std::function<bool()> job)> make;
  };
  const TCase cases[] = {
      {"TTaskThread.Execute Err - boom",
       [](TClock& clock, std::function<bool()> job) {
         return std::make_unique<TTaskThread>(TTaskJobs{.distribute = [job] { job(); }}, false, clock);
       }},
      {"TPlatCommThread.Execute Err - boom",
       [](TClock& clock, std::function<bool()> job) {
         return std::make_unique<TPlatCommThread>(TPlatCommJobs{.heartbeat = job}, false, clock);
       }},
      {"TDeviceSyncThread.Execute Err - boom",
       [](TClock& clock, std::function<bool()> job) {
         return std::make_unique<TDeviceSyncThread>(
             TDeviceSyncJobs{.synchronise = [job](std::stop_token) { return job(); }}, false, clock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TSteppedClock clock;
    std::atomic<int> calls{0};
    auto worker = c.make(clock, [&calls]() -> bool {
      if (++calls == 1) throw std::runtime_error("boom");
      return true;
    });
    EXPECT_EQ(clock.NextSleep(), std::chrono::nanoseconds(200ms)) << "the pause follows a failed cycle too";
    EXPECT_EQ(worker->LoopCount(), 0u);
    EXPECT_THAT(fLogs.NewLines("SYS.log"), ElementsAre(c.line));
    clock.Step();
    EXPECT_EQ(worker->LoopCount(), 1u) << "the next cycle ran";
  }
}

// What a thread's body lets escape, outside any cycle, is written down under the thread's name and
// ends that thread, not the process; a cyclic worker's body is named as its failed cycles are.
TEST_F(WorkerThreadTest, AnExceptionLeavingTheThreadsBodyIsLoggedAndEndsOnlyThatThread) {
  class TThrowingThread final : public TBaseThread {
   public:
    explicit TThrowingThread(TClock& clock) : TBaseThread(false, clock) { Start(); }
    ~TThrowingThread() override { Stop(); }

   private:
    void Execute(std::stop_token) override { throw std::runtime_error("boom"); }
  };
  TSteppedClock clock;
  {
    TThrowingThread thread(clock);
    thread.WaitFor();
  }
  EXPECT_THAT(fLogs.NewLines("SYS.log"), ElementsAre("TBaseThread.Execute Err - boom"));
}

// Sleeps until the thread is told to stop; a woken worker then waits for the other three to wake, so
// a stop that reached the workers one at a time (stop one, wait for it, stop the next) would leave
// the first waiting in vain.
class TStopOnlyClock final : public TClock {
 public:
  explicit TStopOnlyClock(int workers) : fWorkers(workers) {}
  WallTime Now() const override { return fTime.Now(); }
  SteadyTime Steady() const override { return fTime.Steady(); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(fLock);
    ++fSleeping;
    fChanged.notify_all();
    fChanged.wait(lock, stop, [] { return false; });
    ++fWoken;
    fChanged.notify_all();
    if (!fChanged.wait_for(lock, kHangGuard, [this] { return fWoken >= fWorkers; })) fWokenAlone = true;
    return false;
  }
  bool WaitUntilAllSleep() {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, kHangGuard, [this] { return fSleeping >= fWorkers; });
  }
  bool WokenAlone() {
    std::lock_guard lock(fLock);
    return fWokenAlone;
  }

 private:
  const int fWorkers;
  TManualClock fTime;
  std::mutex fLock;
  std::condition_variable_any fChanged;
  int fSleeping = 0;
  int fWoken = 0;
  bool fWokenAlone = false;
};

TEST_F(WorkerThreadTest, DestroyThreadWakesEveryWorkerAtOnce) {
  TStopOnlyClock clock(4);
  TCoreOptions options;
  options.iniFile = fLogs.Dir() / "Config.INI";  // absent: every parameter zero
  options.snowflakeFile = fLogs.Dir() / "Snowflake.ini";
  options.logFolder = fLogs.Dir() / "log";
  options.parts.makeWorker = [&](TWorkerKind kind, const TRunPara&, const TWorkerInputs&) -> std::unique_ptr<TBaseThread> {
    switch (kind) {
      case TWorkerKind::Task:
        return std::make_unique<TTaskThread>(TTaskJobs{}, false, clock);
      case TWorkerKind::PlatComm:
        return std::make_unique<TPlatCommThread>(TPlatCommJobs{}, false, clock);
      case TWorkerKind::WSComm:
        return std::make_unique<TWSCommThread>(fQueue, TWSLink{}, false, clock);
      case TWorkerKind::DeviceSync:
        return std::make_unique<TDeviceSyncThread>(TDeviceSyncJobs{}, false, clock);
    }
    return nullptr;
  };
  TStopSignal closing;
  TAppRunClass core({clock, closing, metrics::ServiceMetrics()}, std::move(options));
  ASSERT_TRUE(core.InitThread(false));
  ASSERT_TRUE(clock.WaitUntilAllSleep());
  EXPECT_TRUE(core.DestroyThread());
  EXPECT_FALSE(clock.WokenAlone());
  EXPECT_THAT(core.GetThreadsInfo("; "), ::testing::HasSubstr("FTaskThread - 未创建; FPlatCommThread - 未创建; "
                                                                "FWSCommThread - 未创建; "));
}

}  // namespace
}  // namespace vantrel::test
