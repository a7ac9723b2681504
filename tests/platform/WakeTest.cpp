// The workers between their timed cycles: a notice of the wake-up they wait on runs their work at
// once (a ready link's dispatch, a queued reply's write), with a clock that never moves, so nothing
// here can be the timed cycle; the clock's wait itself (manual clock: woken without moving).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "service/workers/TaskWorker.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test::wake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ClockWaitTest, AManualClockIsWokenWithoutMovingAndElapsesByMovingOtherwise) {
  TManualClock clock;
  TWakeup wake;
  const auto start = clock.Steady();
  wake.Notify();
  wake.Notify();  // notices do not add up
  EXPECT_EQ(clock.WaitFor(200ms, {}, wake), TWaitEnd::Woken);
  EXPECT_EQ(clock.Steady(), start);
  EXPECT_EQ(clock.WaitFor(200ms, {}, wake), TWaitEnd::Elapsed);
  EXPECT_EQ(clock.Steady(), start + 200ms);
  std::stop_source stopped;
  stopped.request_stop();
  wake.Notify();
  EXPECT_EQ(clock.WaitFor(200ms, stopped.get_token(), wake), TWaitEnd::Stopped);
}

TEST(ClockWaitTest, TheMachineClockEndsItsWaitAtANoticeFromAnotherThread) {
  TWakeup wake;
  std::jthread notifier([&wake] { wake.Notify(); });
  // Only the notice can end it as Woken; a lost notice ends it at the hang guard, as Elapsed.
  EXPECT_EQ(MachineClock().WaitFor(kHangGuard, {}, wake), TWaitEnd::Woken);
}

TEST(WakeTest, ANoticeRunsTheReadyDispatchAtOnceAndIsNoCycle) {
  TLogsInTempDir logs;
  TFrozenClock clock;
  TWakeup wake;
  std::atomic<int> passes{0};
  std::atomic<int> ready{0};
  TTaskThread worker(TTaskJobs{.distribute = [&] { ++passes; },
                               .distributeReady = [&] { ++ready; },
                               .wake = &wake},
                     false, clock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; })) << "the first cycle";
  EXPECT_EQ(ready.load(), 0);
  for (int notice = 1; notice <= 3; ++notice) {
    wake.Notify();
    ASSERT_TRUE(Eventually([&] { return ready.load() == notice; })) << "notice " << notice;
  }
  EXPECT_EQ(passes.load(), 1) << "no pass ran: the clock never moved";
  EXPECT_EQ(worker.LoopCount(), 1u);
}

TEST(WakeTest, AQueuedReplyIsWrittenAtOnceAndInOrder) {
  TLogsInTempDir logs;
  TFrozenClock clock;
  TWSSendQueue queue(clock);
  std::mutex lock;
  std::vector<std::string> written;
  TWSCommThread worker(queue,
                       TWSLink{.connected = [] { return true; },
                               .write =
                                   [&](const std::string& text) {
                                     std::lock_guard guard(lock);
                                     written.push_back(text);
                                     return true;
                                   }},
                       false, clock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; })) << "the first step";
  queue.WriteWSQueue("a");
  queue.WriteWSQueue("b");
  queue.WriteWSQueue("c");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return written.size() == 3;
  })) << "written without a timed step";
  std::lock_guard guard(lock);
  EXPECT_THAT(written, ElementsAre("a", "b", "c"));
  EXPECT_EQ(worker.LoopCount(), 1u);
}

TEST(WakeTest, ARunLongerThanOneStepGoesOnWithoutATimedStep) {
  TLogsInTempDir logs;
  TFrozenClock clock;
  TWSSendQueue queue(clock);
  std::atomic<std::size_t> written{0};
  // Texts are queued before the worker starts: its first step writes two, the rest follow at once.
  for (int i = 0; i < 7; ++i) queue.WriteWSQueue("t" + std::to_string(i));
  TWSCommThread worker(queue,
                       TWSLink{.connected = [] { return true; },
                               .write = [&](const std::string&) {
                                 ++written;
                                 return true;
                               }},
                       false, clock, 2);
  ASSERT_TRUE(Eventually([&] { return written.load() == 7; }));
  EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::test::wake
