/*
 * Checks which replies enter the send queue and the exact JSON text they carry. A reply is built
 * from an action, a code, a message and data, then queued, and the tests take the queue's texts
 * out to compare them whole. What is held back shows in Business.log instead, so several tests
 * read both the queue and that log. The fixture gives each test its own log folder and queue, with
 * prepose code 1001 set until a test changes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/core/ServiceLogs.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/ReplyDecoder.h"
#include "tests/protocol/ReplyExamples.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::ElementsAre;

class SendQueueTest : public ::testing::Test {
 protected:
  SendQueueTest() {
    TLogOptions options;
    options.folder = fDir / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
    fQueue.SetPreposeCode("1001");
  }
  std::vector<std::string> Business() {
    // Flushed first, because the lines are read back from the file on disk.
    fLogs->FlushAll();
    return ReadLogTexts(fDir / "log" / "Business.log");
  }
  std::vector<std::string> Drain() { return TakeAllTexts(fQueue); }

  // Declared first, so it is destroyed last, after the logs that write into this folder.
  TTempDir fDir;
  std::unique_ptr<TServiceLogs> fLogs;
  TWSSendQueue fQueue{SystemClock()};
};

// A decoded reply is embedded as it is when it says it is canonical, and read again otherwise: the
// platform's text is, for every kind, the one written by reading the reply's text again.
TEST_F(SendQueueTest, ADecodedReplyGivesTheTextOfTheReplyReadAgain) {
  for (const TReplyKind& kind : EveryReplyKind()) {
    SCOPED_TRACE(kind.name);
    const TMeterReply reply = DecodeReply(kind.frame, kind.roadMask);
    const std::string action = "17900000000000000001";
    const std::string readAgain = fQueue.BuildPlatResponse(action, 200, "成功", reply.Json);
    EXPECT_EQ(fQueue.BuildPlatResponse(action, 200, "成功", reply.Data()), readAgain);
    // Two empty results would also compare equal above, so the text must be shown to hold
    // something.
    ASSERT_FALSE(readAgain.empty());
    EXPECT_TRUE(readAgain.ends_with(R"(,"preposeCode":1001})")) << readAgain;
  }
  // Data not known to be canonical is read again whatever it is.
  EXPECT_EQ(fQueue.BuildPlatResponse("A2345678901234567890", 200, "x", TJsonData{R"({"a" : 1e-04})", false}),
            R"({"action":"A2345678901234567890","code":200,"msg":"x","data":{"a":0.0001},"preposeCode":1001})");
}

TEST_F(SendQueueTest, OnlyActionsLongerThan19CharactersAreAnswered) {
  const std::string nineteen = "1234567890123456789";
  const std::string twenty = "12345678901234567890";
  EXPECT_TRUE(fQueue.ResponseToPlat(nineteen, 200, "成功", "{}"));
  EXPECT_TRUE(fQueue.ResponseToPlat(twenty, 200, "成功", "{}"));
  // Characters, not bytes: 19 Chinese characters are still 19.
  EXPECT_TRUE(fQueue.ResponseToPlat("电表电表电表电表电表电表电表电表电表电表", 200, "", ""));
  const auto sent = Drain();
  // The twenty-digit action and the Chinese one are queued; the nineteen-digit one is not,
  // although its call returned true as well.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"action":"12345678901234567890","code":200,"msg":"成功","data":{},"preposeCode":1001})");
  const auto lines = Business();
  EXPECT_EQ(lines.at(0), "[内部]不转发WS数据 - 编号[1234567890123456789]");
  EXPECT_EQ(lines.at(1), "[WS]写入发送队列 - 成功 - " + sent[0] + " ");
}

// A command's answer goes where the command came from: the service's own stays inside whatever
// its number, the platform's goes back.
TEST_F(SendQueueTest, ACommandIsAnsweredByItsOrigin) {
  const std::string text = R"({"electricDeviceNum":"123456789012","command":"0311"})";
  // This number has 27 characters, so length alone would let it through: only the command's origin
  // keeps it inside.
  EXPECT_TRUE(fQueue.ResponseToPlat(*MakeOwnCommand("OWN-COMMAND-NUMBER-00000001", text), 200, "成功", "{}"));
  EXPECT_TRUE(fQueue.ResponseToPlat(*MakeCommand("PLATFORM-COMMAND-0000001", text), 401, "失败", ""));
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"action":"PLATFORM-COMMAND-0000001","code":401,"msg":"失败","preposeCode":1001})");
  EXPECT_EQ(Business().at(0), "[内部]不转发WS数据 - 编号[OWN-COMMAND-NUMBER-00000001]");
}

TEST_F(SendQueueTest, RepliesAsTheyReachTheQueue) {
  struct TCase {
    const char* code;
    const char* msg;
    const char* data;
    const char* want;  // empty: nothing queued
  };
  // An all-digit code is written as a number, so "0012" becomes 12, while "P1001" stays a quoted
  // string. Spaces inside the message are removed, empty data leaves out the data field, "[1,
  // 2.50]" is rewritten as [1,2.5], and data that is not JSON ("x") queues nothing.
  const TCase cases[] = {
      {"1001", "成功", R"({"command":"0311","deviceTime":"2024-06-15 12:34:56"})",
       R"({"action":"A2345678901234567890","code":200,"msg":"成功","data":{"command":"0311",)"
       R"("deviceTime":"2024-06-15 12:34:56"},"preposeCode":1001})"},
      {"P1001", "失败", "", R"({"action":"A2345678901234567890","code":200,"msg":"失败","preposeCode":"P1001"})"},
      {"0012", "two  spaces", "", R"({"action":"A2345678901234567890","code":200,"msg":"twospaces","preposeCode":12})"},
      {"1001", "x", "x", ""},
      {"1001", "", "[1, 2.50]", R"({"action":"A2345678901234567890","code":200,"msg":"","data":[1,2.5],"preposeCode":1001})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    fQueue.SetPreposeCode(c.code);
    // True even for the case that queues nothing, so the result does not tell whether a text was
    // queued.
    EXPECT_TRUE(fQueue.ResponseToPlat("A2345678901234567890", 200, c.msg, c.data));
    // Emptying the queue here also keeps one case's text out of the next, since all cases share
    // it.
    const auto sent = Drain();
    if (*c.want == '\0') {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_THAT(sent, ElementsAre(c.want));
    }
  }
}

TEST_F(SendQueueTest, NothingIsQueuedWhileClosing) {
  TStopSignal closing;
  metrics::TServiceMetrics counts;
  TWSSendQueue queue(SystemClock(), closing, counts);
  closing.Raise();
  queue.WriteWSQueue("text");
  closing.Clear();
  // The signal is cleared by now, so this text is refused for being empty. The count of 0 also
  // shows that the text written while closing was dropped, not kept for later.
  queue.WriteWSQueue("");
  EXPECT_EQ(queue.Count(), 0u);
  // The same text is accepted once the signal is down, so the refusal above came from closing.
  queue.WriteWSQueue("text");
  EXPECT_EQ(queue.Count(), 1u);
}

}  // namespace
}  // namespace vantrel::test
