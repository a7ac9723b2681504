// The way replies leave for the platform: in order, several per step, held through an outage and
// sent after the reconnect, retried after a failed write and never sent twice, bounded by count and
// age with a log line per dropped text, and never holding up a producer during a slow write. Also the
// settings of those bounds in Config.INI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/core/ServiceMetrics.h"
#include "service/core/RunPara.h"
#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The platform's end of the WebSocket: what it received, and the link's state.
struct TFakePlatform {
  bool up = true;
  int failingWrites = 0;      // the next writes report failure
  bool throwingWrite = false;  // the next write throws instead
  int writesBeforeFault = 0;   // writes that succeed before the fault above applies
  // Runs inside the next write, as a producer on another thread does while the worker writes.
  std::function<void()> duringNextWrite;
  std::vector<std::string> received;

  void DuringWrite() {
    if (auto during = std::exchange(duringNextWrite, {})) during();
  }

  // The link writing several texts at once (as the WebSocket client does): takes at most `room`
  // of them per call, then reports how many it wrote.
  TWSLink BatchLink(std::size_t room) {
    TWSLink link = Link();
    link.writeBatch = [this, room](std::span<const std::string> texts) -> std::size_t {
      DuringWrite();
      std::size_t n = 0;
      for (; n < texts.size() && n < room; ++n) received.push_back(texts[n]);
      return n;
    };
    return link;
  }

  TWSLink Link() {
    return {.connected = [this] { return up; },
            .write = [this](const std::string& text) {
              DuringWrite();
              if (writesBeforeFault > 0) {
                --writesBeforeFault;
                received.push_back(text);
                return true;
              }
              if (throwingWrite) {
                throwingWrite = false;
                throw std::runtime_error("boom");
              }
              if (failingWrites > 0) {
                --failingWrites;
                return false;
              }
              received.push_back(text);
              return true;
            }};
  }
};

class SendPathTest : public ::testing::Test {
 protected:
  void Queue(std::initializer_list<const char*> texts) {
    for (const char* t : texts) fQueue.WriteWSQueue(t);
  }
  // One step of the send worker, then its 10 ms pause.
  bool Step() {
    const bool sent = fSender.SendWSData();
    fClock.Advance(TWSCommThread::kCyclePause);
    return sent;
  }

  TLogsInTempDir fLogs;
  TManualClock fClock;
  TWSSendQueue fQueue{fClock};
  TFakePlatform fPlatform;
  TWSSender fSender{fQueue, fPlatform.Link()};
};

TEST_F(SendPathTest, FiveRepliesLeaveInOrder) {
  struct TCase {
    std::size_t perStep;
    int steps;
  };
  for (const TCase c : {TCase{1, 5}, TCase{TWSSender::kMaxPerCycle, 1}}) {
    SCOPED_TRACE(c.perStep);
    TFakePlatform platform;
    TWSSender sender(fQueue, platform.Link(), c.perStep);
    Queue({"r1", "r2", "r3", "r4", "r5"});
    int steps = 0;
    while (sender.SendWSData() && steps < 10) ++steps;
    EXPECT_EQ(steps, c.steps);
    EXPECT_THAT(platform.received, ElementsAre("r1", "r2", "r3", "r4", "r5"));
    EXPECT_EQ(fQueue.Count(), 0u);
  }
  EXPECT_THAT(fLogs.NewLines("Business.log"), Contains(HasSubstr("[WS]发送数据 - 成功 - r5 ")));
}

// A write that fails or throws in the middle of a step's texts: the ones before it are never sent
// again, the rest go back to the head in their order and leave in the next step.
TEST_F(SendPathTest, AFaultInTheMiddleOfAStepPutsBackOnlyWhatWasNotWritten) {
  struct TCase {
    const char* name;
    std::function<TWSLink(TFakePlatform&)> link;
  };
  const TCase cases[] = {
      {"one at a time, the second write fails",
       [](TFakePlatform& p) {
         p.writesBeforeFault = 1;
         p.failingWrites = 1;
         return p.Link();
       }},
      {"one at a time, the second write throws",
       [](TFakePlatform& p) {
         p.writesBeforeFault = 1;
         p.throwingWrite = true;
         return p.Link();
       }},
      {"a batch of which the link took one", [](TFakePlatform& p) { return p.BatchLink(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakePlatform platform;
    TWSSender sender(fQueue, c.link(platform));
    Queue({"r1", "r2", "r3"});
    EXPECT_TRUE(sender.SendWSData());
    EXPECT_THAT(platform.received, ElementsAre("r1"));
    EXPECT_EQ(fQueue.Count(), 2u);
    // The rest leaves in the next step; a few more are allowed, never an endless run of steps.
    for (int step = 0; step < 10 && fQueue.Count() > 0 && sender.SendWSData(); ++step) {
    }
    EXPECT_THAT(platform.received, ElementsAre("r1", "r2", "r3"));
    fLogs.NewLines("SYS.log");
    fLogs.NewLines("Business.log");
  }
}

// Every outage, not only the first: its replies wait and leave in order once the link is back, with
// one failure line for the whole outage.
TEST_F(SendPathTest, RepliesQueuedDuringEachOutageArriveInOrderAfterTheReconnect) {
  for (const std::string outage : {"a", "b", "c"}) {
    SCOPED_TRACE("outage " + outage);
    const std::string r1 = outage + "1", r2 = outage + "2", r3 = outage + "3";
    fPlatform.up = false;
    fQueue.WriteWSQueue(r1);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(Step());
    fQueue.WriteWSQueue(r2);
    fQueue.WriteWSQueue(r3);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(Step());
    EXPECT_THAT(fPlatform.received, IsEmpty());
    EXPECT_EQ(fQueue.Count(), 3u);
    const std::string failed = "[WS]发送数据 - 失败 - " + r1 + " ";
    EXPECT_THAT(fLogs.NewLines("SYS.log"), ElementsAre(failed)) << "one line for the whole outage";
    EXPECT_THAT(fLogs.NewLines("Business.log"), Contains(failed).Times(1));

    fPlatform.up = true;
    EXPECT_TRUE(Step());
    EXPECT_THAT(fPlatform.received, ElementsAre(r1, r2, r3));
    EXPECT_EQ(fQueue.Count(), 0u);
    EXPECT_THAT(fLogs.NewLines("Business.log"),
                ElementsAre("[WS]发送数据 - 成功 - " + r1 + " ", "[WS]发送数据 - 成功 - " + r2 + " ",
                            "[WS]发送数据 - 成功 - " + r3 + " "));
    fPlatform.received.clear();
  }
}

// A reply queued while a write is under way, and that write then fails: the texts that were not
// written go back ahead of it, so the platform still gets every reply in the order it was queued.
TEST_F(SendPathTest, AReplyQueuedDuringAFailedWriteLeavesAfterTheUnwrittenOnes) {
  struct TCase {
    const char* name;
    std::function<TWSLink(TFakePlatform&)> link;
  };
  const TCase cases[] = {
      {"the write fails", [](TFakePlatform& p) {
         p.failingWrites = 1;
         return p.Link();
       }},
      {"the write throws", [](TFakePlatform& p) {
         p.throwingWrite = true;
         return p.Link();
       }},
      {"the second write of the step fails", [](TFakePlatform& p) {
         p.writesBeforeFault = 1;
         p.failingWrites = 1;
         return p.Link();
       }},
      {"the link takes one text of the batch", [](TFakePlatform& p) { return p.BatchLink(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakePlatform platform;
    TWSSender sender(fQueue, c.link(platform));
    Queue({"r1", "r2", "r3"});
    platform.duringNextWrite = [this] { fQueue.WriteWSQueue("r4"); };
    sender.SendWSData();
    EXPECT_EQ(fQueue.Count() + platform.received.size(), 4u);
    for (int step = 0; step < 10 && fQueue.Count() > 0; ++step) sender.SendWSData();
    EXPECT_THAT(platform.received, ElementsAre("r1", "r2", "r3", "r4"));
    fLogs.NewLines("SYS.log");
    fLogs.NewLines("Business.log");
  }
}

TEST_F(SendPathTest, AFailedWriteIsRetriedAndAWrittenTextIsNotSentAgain) {
  struct TCase {
    const char* name;
    std::function<void(TFakePlatform&)> failNextWrite;
    const char* line;
    const char* logFile;
  };
  const TCase cases[] = {
      {"reported", [](TFakePlatform& p) { p.failingWrites = 1; }, "[WS]发送数据 - 失败 - r2 ", "SYS.log"},
      {"thrown", [](TFakePlatform& p) { p.throwingWrite = true; }, "[WS]发送数据 - 异常 - boom - r2 ",
       "Business.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakePlatform platform;
    TWSSender sender(fQueue, platform.Link());
    Queue({"r1"});
    EXPECT_TRUE(sender.SendWSData());
    Queue({"r2", "r3"});
    c.failNextWrite(platform);
    EXPECT_FALSE(sender.SendWSData());
    EXPECT_THAT(fLogs.NewLines(c.logFile), Contains(c.line));
    EXPECT_TRUE(sender.SendWSData());
    EXPECT_THAT(platform.received, ElementsAre("r1", "r2", "r3"));
    fLogs.NewLines("SYS.log");
    fLogs.NewLines("Business.log");
  }
}

TEST_F(SendPathTest, TheBoundsDropTheOldestWithALineEach) {
  struct TCase {
    const char* name;
    std::size_t maxCount;
    std::chrono::seconds maxAge;
    std::size_t maxBytes;
    std::vector<std::pair<std::chrono::seconds, const char*>> queued;  // wait, then queue
    std::chrono::seconds waitAfter;
    std::vector<std::string> dropLines;
    std::vector<std::string> received;
  };
  const TCase cases[] = {
      {"count",
       3,
       1h,
       1000,
       {{0s, "r1"}, {0s, "r2"}, {0s, "r3"}, {0s, "r4"}, {0s, "r5"}},
       0s,
       {"[WS]发送数据 - 丢弃 - 超出保留条数[3] - r1 ", "[WS]发送数据 - 丢弃 - 超出保留条数[3] - r2 "},
       {"r3", "r4", "r5"}},
      {"age",
       100,
       60s,
       1000,
       {{0s, "r1"}, {40s, "r2"}},
       21s,  // r1 has waited 61 s, r2 21 s
       {"[WS]发送数据 - 丢弃 - 超出保留时长[60秒] - r1 "},
       {"r2"}},
      // Ten bytes: "reply-1" and "reply-22" do not fit together; a text larger than the bound alone
      // is dropped as it comes.
      {"bytes",
       100,
       1h,
       10,
       {{0s, "reply-1"}, {0s, "reply-22"}, {0s, "r3"}, {0s, "reply-larger-than-the-bound"}, {0s, "r5"}},
       0s,
       {"[WS]发送数据 - 丢弃 - 超出保留字节[10] - reply-1 ", "[WS]发送数据 - 丢弃 - 超出保留字节[10] - reply-22 ",
        "[WS]发送数据 - 丢弃 - 超出保留字节[10] - r3 ",
        "[WS]发送数据 - 丢弃 - 超出保留字节[10] - reply-larger-than-the-bound "},
       {"r5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLogsInTempDir logs;
    TManualClock clock;
    TStopSignal closing;
    metrics::TServiceMetrics counts;
    TWSSendQueue queue(clock, closing, counts);
    queue.SetHoldLimits(c.maxCount, c.maxAge, c.maxBytes);
    TFakePlatform platform;
    platform.up = false;
    TWSSender sender(queue, platform.Link());
    const std::uint64_t byCount = counts.droppedByCount.Value();
    const std::uint64_t byAge = counts.droppedByAge.Value();
    const std::uint64_t byBytes = counts.droppedByBytes.Value();
    for (const auto& [wait, text] : c.queued) {
      clock.Advance(wait);
      queue.WriteWSQueue(text);
      sender.SendWSData();
      EXPECT_LE(queue.Bytes(), c.maxBytes);
    }
    clock.Advance(c.waitAfter);
    sender.SendWSData();
    platform.up = true;
    sender.SendWSData();
    EXPECT_THAT(platform.received, ElementsAreArray(c.received));
    // Each drop counted under the bound that made it.
    const auto countedUnder = [&](const char* bound) { return std::string(c.name) == bound ? c.dropLines.size() : 0u; };
    EXPECT_EQ(counts.droppedByCount.Value() - byCount, countedUnder("count"));
    EXPECT_EQ(counts.droppedByAge.Value() - byAge, countedUnder("age"));
    EXPECT_EQ(counts.droppedByBytes.Value() - byBytes, countedUnder("bytes"));
    std::vector<std::string> sysDrops;
    for (const auto& line : logs.NewLines("SYS.log")) {
      if (line.find("丢弃") != std::string::npos) sysDrops.push_back(line);
    }
    EXPECT_THAT(sysDrops, ElementsAreArray(c.dropLines));
    std::vector<std::string> businessDrops;
    for (const auto& line : logs.NewLines("Business.log")) {
      if (line.find("丢弃") != std::string::npos) businessDrops.push_back(line);
    }
    EXPECT_THAT(businessDrops, ElementsAreArray(c.dropLines));
  }
}

// The worker's own thread in the middle of a write that does not return: a producer still queues,
// and its text follows the slow one in the same step once the write returns.
TEST_F(SendPathTest, ARejectionQueuedDuringASlowWriteIsNotHeldUp) {
  TSteppedClock clock;
  TWSSendQueue queue(clock);
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex receivedLock;
  std::vector<std::string> received;
  TWSCommThread worker(queue,
                       TWSLink{.connected = [] { return true; },
                               .write =
                                   [&](const std::string& text) {
                                     if (text == "slow") {
                                       writing.set_value();
                                       released.wait_for(kHangGuard);  // released by the test, which may end early
                                     }
                                     std::lock_guard lock(receivedLock);
                                     received.push_back(text);
                                     return true;
                                   }},
                       false, clock);
  ASSERT_EQ(clock.NextSleep(), std::chrono::nanoseconds(TWSCommThread::kCyclePause));  // a first step on the empty queue
  queue.WriteWSQueue("slow");
  clock.Grant();
  ASSERT_EQ(writing.get_future().wait_for(kHangGuard), std::future_status::ready);

  // The producer runs on a thread of its own, so that a regression (the queue locked across the
  // write) shows as a failure rather than a test that never ends: the write is released either way.
  auto producer = std::async(std::launch::async, [&queue] { queue.WriteWSQueue("rejection"); });
  const bool returned = producer.wait_for(kHangGuard) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned) << "the producer waited for the write";
  if (producer.wait_for(kHangGuard) != std::future_status::ready) {
    // Its thread can be neither joined nor left behind: the test ends the program instead of hanging.
    std::fprintf(stderr, "SendPathTest: the producer still waits %lld s after the write returned\n",
                 static_cast<long long>(kHangGuard.count()));
    std::abort();
  }

  ASSERT_EQ(clock.NextSleep(), std::chrono::nanoseconds(TWSCommThread::kCyclePause));
  std::lock_guard lock(receivedLock);
  EXPECT_THAT(received, ElementsAre("slow", "rejection"));
}

TEST(SendHoldSettings, ReadFromConfigWithinTheirRanges) {
  struct TCase {
    const char* key;
    const char* value;
    std::int32_t expected;
  };
  const TCase cases[] = {
      {"iHoldMaxCount", "500", 500},          {"iHoldMaxCount", "99", kDefaultWSHoldMaxCount},
      {"iHoldMaxCount", "1000001", kDefaultWSHoldMaxCount}, {"iHoldMaxCount", "x", kDefaultWSHoldMaxCount},
      {"iHoldMaxSeconds", "604800", 604800},  {"iHoldMaxSeconds", "59", kDefaultWSHoldMaxSeconds},
      {"iHoldMaxMB", "256", 256},             {"iHoldMaxMB", "1", 1},
      {"iHoldMaxMB", "0", kDefaultWSHoldMaxMB}, {"iHoldMaxMB", "257", kDefaultWSHoldMaxMB},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    WriteFileBytes(dir / "Config.INI", std::string("[WS]\n") + c.key + "=" + c.value + "\n");
    TRunPara para;
    ReadRunPara(TIniFile(dir / "Config.INI"), para);
    const std::string key = c.key;
    EXPECT_EQ(key == "iHoldMaxCount" ? para.iWS_HoldMaxCount
              : key == "iHoldMaxSeconds" ? para.iWS_HoldMaxSeconds
                                         : para.iWS_HoldMaxMB,
              c.expected)
        << c.key << "=" << c.value;
  }
  const std::string config = DefaultConfigText();
  const auto ws = config.find("[WS]");
  const auto plat = config.find("[PLAT]");
  for (const char* line : {"\niHoldMaxCount=10000\n", "\niHoldMaxSeconds=86400\n", "\niHoldMaxMB=64\n"}) {
    const auto at = config.find(line);
    EXPECT_TRUE(at != std::string::npos && at > ws && at < plat) << line << " in the [WS] section of the template";
  }
}

}  // namespace
}  // namespace vantrel::test
