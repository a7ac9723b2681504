// The replies written by the thread that owns the link (TWSSendPump under TWSCommThread): a text
// queued posts the pump to the link's thread (posts gathered while one waits) and the worker is
// not woken; batches leave in order, each text once, the next batch once the last is written; a
// batch cut short puts the rest back at the head and waits for the next wake; nothing more starts
// once the worker is gone. The link's thread is the test's: the posted jobs and the write
// completions run when the test runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A link with a thread of its own, run by hand: `post` gathers jobs (from any thread), `writeAsync`
// keeps each batch until the test completes it.
struct TThreadedLink {
  std::mutex lock;  // guards jobs and posts (the worker's first cycle posts from its thread)
  std::deque<std::function<void()>> jobs;
  std::size_t posts = 0;
  bool up = true;
  struct TBatch {
    std::vector<std::string> texts;
    std::function<void(std::size_t)> done;
  };
  std::deque<TBatch> batches;  // handed over, not completed (link's thread only)
  std::vector<std::string> received;

  TWSLink Link() {
    return {.connected = [this] { return up; },
            .post = [this](std::function<void()> job) {
              std::lock_guard guard(lock);
              ++posts;
              jobs.push_back(std::move(job));
            },
            .writeAsync = [this](std::vector<std::string> texts, std::function<void(std::size_t)> done) {
              batches.push_back({std::move(texts), std::move(done)});
            }};
  }
  // Runs the posted jobs (as the link's thread would).
  void RunPosted() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard guard(lock);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
  std::size_t Posts() {
    std::lock_guard guard(lock);
    return posts;
  }
  // Completes the oldest batch with its first `written` texts written (all when npos).
  void Complete(std::size_t written = std::string::npos) {
    ASSERT_FALSE(batches.empty());
    TBatch b = std::move(batches.front());
    batches.pop_front();
    written = std::min(written, b.texts.size());
    received.insert(received.end(), b.texts.begin(), b.texts.begin() + static_cast<std::ptrdiff_t>(written));
    b.done(written);
  }
  // Completes every batch in full, as they come, until none is handed over.
  void CompleteAll() {
    RunPosted();
    while (!batches.empty()) Complete();
  }
};

class SendPumpTest : public ::testing::Test {
 protected:
  std::vector<std::string> Texts(std::size_t n, const std::string& prefix) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
  }

  TLogsInTempDir fLogs;
  TFrozenClock fClock;  // no timed step runs but the first: only the queue's posts move the texts
  TWSSendQueue fQueue{fClock};
  TThreadedLink fLink;
};

TEST_F(SendPumpTest, QueuedRepliesLeaveOnTheLinksThreadInOrderInBatchesWithoutWakingTheWorker) {
  TWSCommThread worker(fQueue, fLink.Link(), false, fClock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; })) << "the first step";
  fLink.RunPosted();
  const std::size_t postsBefore = fLink.Posts();
  const auto texts = Texts(300, R"({"action":"12345678901234567890","n":)");
  for (const auto& t : texts) fQueue.WriteWSQueue(t);
  EXPECT_EQ(fLink.Posts(), postsBefore + 1) << "one post for the texts queued while it waited";
  fLink.RunPosted();
  ASSERT_EQ(fLink.batches.size(), 1u) << "one batch at a time";
  EXPECT_LE(fLink.batches.front().texts.size(), 128u);
  fLink.Complete();
  ASSERT_EQ(fLink.batches.size(), 1u) << "the next batch follows the written one at once";
  fLink.CompleteAll();
  EXPECT_THAT(fLink.received, ElementsAreArray(texts));
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(worker.LoopCount(), 1u) << "the worker was not woken";
  const auto lines = fLogs.NewLines("Business.log");
  EXPECT_THAT(lines, Contains(HasSubstr("[WS]发送数据 - 成功 - " + texts.back())));
}

TEST_F(SendPumpTest, ABatchCutShortWaitsAtTheHeadForTheNextWakeAndNothingLeavesTwice) {
  TWSCommThread worker(fQueue, fLink.Link(), false, fClock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; }));
  fLink.RunPosted();
  const auto texts = Texts(10, R"({"action":"12345678901234567890","n":)");
  for (const auto& t : texts) fQueue.WriteWSQueue(t);
  fLink.RunPosted();
  fLink.Complete(4);
  EXPECT_THAT(fLink.batches, IsEmpty()) << "a batch cut short ends the pump";
  EXPECT_EQ(fQueue.Count(), 6u) << "the texts not written are back at the head";
  EXPECT_THAT(fLogs.NewLines("SYS.log"), Contains(HasSubstr("[WS]发送数据 - 失败 - " + texts[4])));
  fQueue.WriteWSQueue(R"({"action":"12345678901234567890","n":"late"})");
  fLink.CompleteAll();
  auto expected = texts;
  expected.push_back(R"({"action":"12345678901234567890","n":"late"})");
  EXPECT_THAT(fLink.received, ElementsAreArray(expected));
}

TEST_F(SendPumpTest, WhileTheLinkIsDownTheRepliesWaitAndLeaveWhenItIsUp) {
  TWSCommThread worker(fQueue, fLink.Link(), false, fClock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; }));
  fLink.up = false;
  const auto texts = Texts(3, R"({"action":"12345678901234567890","n":)");
  for (const auto& t : texts) fQueue.WriteWSQueue(t);
  fLink.RunPosted();
  EXPECT_THAT(fLink.batches, IsEmpty());
  EXPECT_EQ(fQueue.Count(), 3u);
  fLink.up = true;
  fQueue.NotifyQueued();  // what the client does when its link is up
  fLink.CompleteAll();
  EXPECT_THAT(fLink.received, ElementsAreArray(texts));
}

// At a stop the worker waits for the batch being written, so that what it did not write is back
// in the queue (to be kept) before the client goes; after it nothing starts and nothing is posted.
TEST_F(SendPumpTest, AStopWaitsForTheBatchUnderWayAndThenNothingStarts) {
  const auto texts = Texts(200, R"({"action":"12345678901234567890","n":)");
  auto worker = std::make_unique<TWSCommThread>(fQueue, fLink.Link(), false, fClock);
  for (const auto& t : texts) fQueue.WriteWSQueue(t);
  fLink.RunPosted();
  ASSERT_EQ(fLink.batches.size(), 1u);
  const std::size_t inBatch = fLink.batches.front().texts.size();
  std::atomic<bool> gone{false};
  std::jthread stopping([&] {
    worker.reset();
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stop that did not wait is gone by now
  EXPECT_FALSE(gone.load()) << "the stop did not wait for the batch under way";
  fLink.Complete(inBatch / 2);  // cut short: the rest goes back
  ASSERT_TRUE(Eventually([&] { return gone.load(); })) << "the stop did not end with the batch";
  EXPECT_EQ(fQueue.Count(), texts.size() - inBatch / 2) << "what was not written is back in the queue";
  const std::size_t posts = fLink.Posts();
  fQueue.WriteWSQueue(R"({"action":"12345678901234567890","n":"after"})");
  EXPECT_EQ(fLink.Posts(), posts) << "the queue no longer posts";
  fLink.RunPosted();
  EXPECT_THAT(fLink.batches, IsEmpty()) << "no batch after the stop";
  EXPECT_THAT(fLink.received, ElementsAreArray(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(inBatch / 2)));
}

}  // namespace
}  // namespace vantrel::test
