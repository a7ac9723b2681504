// The size of the batches the send worker hands the link: bounded by bytes as well as by count, so
// a platform reading slowly takes a whole batch within the write time-out; a batch cut short halves
// the bytes of the next (never below one text), batches written in full double them again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test {
namespace {

// A link that writes at most `room` texts of each batch, and notes each batch's texts and bytes.
struct TBatchRecorder {
  std::size_t room = SIZE_MAX;
  std::vector<std::size_t> counts;
  std::vector<std::size_t> bytes;
  std::vector<std::string> received;

  TWSLink Link() {
    return {.connected = [] { return true; },
            .write = nullptr,
            .writeBatch = [this](std::span<const std::string> texts) -> std::size_t {
              std::size_t size = 0;
              for (const auto& t : texts) size += t.size();
              counts.push_back(texts.size());
              bytes.push_back(size);
              const std::size_t n = std::min(room, texts.size());
              received.insert(received.end(), texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
              return n;
            }};
  }
};

std::string Text(int i, std::size_t size) {
  std::string t = "r" + std::to_string(i) + "-";
  t.resize(size, 'x');
  return t;
}

class SendBatchTest : public ::testing::Test {
 protected:
  void Queue(int n, std::size_t size) {
    for (int i = 0; i < n; ++i) fQueue.WriteWSQueue(Text(fNext++, size));
  }

  TLogsInTempDir fLogs;
  TManualClock fClock;
  TWSSendQueue fQueue{fClock};
  TBatchRecorder fLink;
  TWSSender fSender{fQueue, fLink.Link()};
  int fNext = 0;
};

TEST_F(SendBatchTest, ABatchHoldsAtMost64KiBButAlwaysOneText) {
  struct TCase {
    const char* name;
    int texts;
    std::size_t size;
    std::vector<std::size_t> counts;  // the batches of one step
  };
  const TCase cases[] = {
      {"20 KiB texts: three a batch", 10, 20 * 1024, {3, 3, 3, 1}},
      {"small texts: the count bound", 300, 100, {128, 128, 44}},
      {"a text larger than the bound goes alone", 2, 100 * 1024, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fLink.counts.clear();
    fLink.bytes.clear();
    Queue(c.texts, c.size);
    EXPECT_TRUE(fSender.SendWSData());
    EXPECT_THAT(fLink.counts, ::testing::ElementsAreArray(c.counts));
    for (std::size_t i = 0; i < fLink.bytes.size(); ++i) {
      EXPECT_TRUE(fLink.bytes[i] <= TWSSender::kMaxBatchBytes || fLink.counts[i] == 1) << "batch " << i;
    }
    EXPECT_EQ(fQueue.Count(), 0u);
  }
  EXPECT_EQ(fLink.received.size(), 312u);
}

TEST_F(SendBatchTest, ABatchCutShortHalvesTheNextAndFullOnesDoubleItAgain) {
  EXPECT_EQ(fSender.BatchBytes(), TWSSender::kMaxBatchBytes);
  // The link takes one text of each batch: every batch of several is cut short.
  fLink.room = 1;
  Queue(40, 1000);
  std::vector<std::size_t> budgets;
  for (int step = 0; step < 10 && fQueue.Count() > 0; ++step) {
    fSender.SendWSData();
    budgets.push_back(fSender.BatchBytes());
  }
  ASSERT_GE(budgets.size(), 7u);
  EXPECT_EQ(budgets[0], TWSSender::kMaxBatchBytes / 2);
  EXPECT_EQ(budgets[1], TWSSender::kMaxBatchBytes / 4);
  // Down to the floor, where a batch is a single text of 1000 bytes: written in full, it doubles.
  EXPECT_THAT(budgets, ::testing::Contains(TWSSender::kMinBatchBytes));
  for (std::size_t b : budgets) EXPECT_GE(b, TWSSender::kMinBatchBytes);
  // Nothing was lost or repeated on the way.
  fLink.room = SIZE_MAX;
  for (int step = 0; step < 10 && fQueue.Count() > 0 && fSender.SendWSData(); ++step) {
  }
  ASSERT_EQ(fLink.received.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fLink.received[static_cast<std::size_t>(i)], Text(i, 1000));
  // Full batches bring the bound back up.
  for (int i = 0; i < 8; ++i) {
    Queue(100, 1000);
    fSender.SendWSData();
  }
  EXPECT_EQ(fSender.BatchBytes(), TWSSender::kMaxBatchBytes);
}

}  // namespace
}  // namespace vantrel::test
