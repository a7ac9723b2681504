#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "service/platform/CommandIntake.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonDepth.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Long enough for a refusal to be answered; the case with action "123" shows that a short one gets
// no reply.
constexpr const char* kAction = "1790000000000000000001";

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogOptions options;
    options.folder = fDb.Home() / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
    fPool = fDb.MakePool();
    fDevices = std::make_unique<TDevices>(fPool.get(), SystemClock());
    ASSERT_TRUE(fDevices->UpdateOrInsert("123456789012", 2, "0A1B2C", 2));  // behind a connected gateway
    ASSERT_TRUE(fDevices->UpdateOrInsert("981234567890", 1, k4GGatewayID, 0));  // own link
    ASSERT_TRUE(fDevices->UpdateOrInsert("111111111111", 2, "NOGW", 1));    // gateway never seen
    ASSERT_TRUE(fDevices->UpdateOrInsert("222222222222", 2, "DOWN", 1));    // gateway disconnected
    ASSERT_TRUE(fDevices->LoadFromDB());
    fGateways.Add("BR-1", "0A1B2C", TCSVersion::TCSV_BR, 5, 1);
    fGateways.Add("BR-2", "DOWN", TCSVersion::TCSV_BR, 0, 1);
    fQueue.SetPreposeCode("P1001");
  }
  std::vector<std::string> Replies() { return TakeAllTexts(fQueue); }
  std::vector<std::string> Business() {
    fLogs->FlushAll();
    return ReadLogTexts(fDb.Home() / "log" / "Business.log");
  }
  static std::string Message(const std::string& action, const std::string& sn, const std::string& command,
                             const std::string& code = "P1001") {
    return R"({"action":")" + action + R"(","preposeCode":")" + code + R"(","data":{"electricDeviceNum":")" + sn +
           R"(","command":")" + command + R"("}})";
  }
  static std::string Rejected(const std::string& reason, const std::string& action = kAction) {
    return R"({"action":")" + action + R"(","code":401,"msg":")" + reason + R"(","preposeCode":"P1001"})";
  }

  TTestDatabase fDb{TTestDb::SQLite};
  std::unique_ptr<TServiceLogs> fLogs;
  std::unique_ptr<TSQLConnPool> fPool;
  std::unique_ptr<TDevices> fDevices;
  TGateways fGateways{SystemClock()};
  TWSSendQueue fQueue{SystemClock()};
};

TEST_F(IntakeTest, RejectionsAndTheirAnswers) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001");
  struct TCase {
    const char* name;
    std::string message;
    std::string answer;  // empty: nothing is sent
  };
  // Every case but the last has one fault, so its answer can be pinned to that fault. The last
  // pairs a short action with an unknown meter, so that there is a refusal which could have been
  // answered.
  const TCase cases[] = {
      {"not JSON", "hello", ""},
      {"no data", std::string(R"({"action":")") + kAction + R"(","preposeCode":"P1001"})",
       Rejected("JSON缺少[data]")},
      {"prepose code in other letter case", Message(kAction, "123456789012", "0311", "p1001"),
       Rejected("前置编号不一致")},
      {"unsupported command", Message(kAction, "123456789012", "6618"), Rejected("指令[6618]暂不支持")},
      {"unknown meter", Message(kAction, "000000000000", "0311"), Rejected("未找到对应终端[000000000000]")},
      {"4G meter disconnected", Message(kAction, "981234567890", "0311"), Rejected("设备[981234567890]连接已断开")},
      {"gateway missing", Message(kAction, "111111111111", "0311"), Rejected("未找到对应网关[NOGW]")},
      {"gateway disconnected", Message(kAction, "222222222222", "0311"), Rejected("网关[DOWN]连接已断开")},
      {"empty action: not queued, not answered", Message("", "123456789012", "0311"), ""},
      {"short action: not answered", Message("123", "000000000000", "0311"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    intake.WSMessage(c.message);
    const auto replies = Replies();
    if (c.answer.empty()) {
      EXPECT_TRUE(replies.empty());
    } else {
      // Exactly one reply with exactly this text; a second reply would fail the case too.
      EXPECT_THAT(replies, ElementsAre(c.answer));
    }
  }
  // The case without an action names a known meter behind this connected gateway, so it gets as
  // far as queuing and fails there. The count shows that nothing was stored, and the last log line
  // below records the failure.
  EXPECT_EQ(fGateways.LocateByGatewayID("0A1B2C")->CmdCount(), 0u);
  const auto lines = Business();
  EXPECT_THAT(lines, Contains("[WS]丢弃数据 - 不是JSON"));
  EXPECT_THAT(lines, Contains("[WS][设备]丢弃数据 - 设备[981234567890]连接已断开"));
  EXPECT_THAT(lines, Contains("[WS][网关]丢弃数据 - [指令入队]-失败 编号[]"));
}

// Texts nested past the limit are refused as not JSON, however large (the deep ones once ended the
// process: a member read as text was dumped by a recursive walk); a member nested within it is no
// text and counts as absent. The intake goes on answering after each.
TEST_F(IntakeTest, DeepTextsAreRefusedAsNotJsonAndTheIntakeGoesOn) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001");
  const std::string data = R"({"electricDeviceNum":"000000000000","command":"0311"})";
  struct TCase {
    const char* name;
    std::string message;
    bool notJson;
  };
  const TCase cases[] = {
      {"an action nested 50,000 deep", R"({"action":)" + NestedJson(50'000) + R"(,"preposeCode":"P1001","data":)" + data + "}",
       true},
      {"an action one past the limit", R"({"action":)" + NestedJson(kMaxJsonDepth) + R"(,"preposeCode":"P1001","data":)" + data + "}",
       true},
      {"a data member nested deep",
       std::string(R"({"action":")") + kAction + R"(","preposeCode":"P1001","data":{"electricDeviceNum":)" +
           NestedJson(100'000) + "}}",
       true},
      {"an action nested to the limit: no text, so an empty action", R"({"action":)" + NestedJson(kMaxJsonDepth - 1) +
       R"(,"preposeCode":"P1001","data":)" + data + "}", false},
  };
  std::size_t refusedAsNotJson = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    intake.WSMessage(c.message);
    EXPECT_TRUE(Replies().empty()) << "neither is answered";
    if (c.notJson) ++refusedAsNotJson;
    std::size_t lines = 0;
    for (const auto& line : Business()) lines += line == "[WS]丢弃数据 - 不是JSON" ? 1 : 0;
    EXPECT_EQ(lines, refusedAsNotJson);
    // The next command is read and answered as ever.
    intake.WSMessage(Message(kAction, "000000000000", "0311"));
    EXPECT_THAT(Replies(), ElementsAre(Rejected("未找到对应终端[000000000000]")));
  }
  EXPECT_THAT(Business(), Contains("[WS]丢弃数据 - 未找到对应终端[000000000000]"));
}

TEST_F(IntakeTest, CommandsAreQueuedOnTheLinkThatReachesTheMeter) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001");
  const auto gateway = fGateways.LocateByGatewayID("0A1B2C");
  // The four messages build the list step by step: SYN..1; then A..1, SYN..1; then A..1, SYN..1,
  // SYN..2; then A..2, A..1, SYN..1, SYN..2.
  intake.WSMessage(Message("SYN00000000000000000001", "123456789012", "0811"));
  intake.WSMessage(Message("A0000000000000000000001", "123456789012", "211c"));  // the table ignores case
  intake.WSMessage(Message("SYN00000000000000000002", "123456789012", "0311"));
  intake.WSMessage(Message("A0000000000000000000002", "123456789012", "0511"));
  EXPECT_TRUE(Replies().empty());
  // Others at the head (newest first), SYN at the end; the value is the compacted data text.
  EXPECT_THAT(gateway->CmdList(),
              ElementsAre(R"(A0000000000000000000002={"electricDeviceNum":"123456789012","command":"0511"})",
                          R"(A0000000000000000000001={"electricDeviceNum":"123456789012","command":"211c"})",
                          R"(SYN00000000000000000001={"electricDeviceNum":"123456789012","command":"0811"})",
                          R"(SYN00000000000000000002={"electricDeviceNum":"123456789012","command":"0311"})"));

  const auto meter = fDevices->LocateBySN("981234567890");
  // A nonzero handle makes the meter connected; without it the same meter is refused in the
  // rejection test.
  meter->SetLinkHandle(9);
  intake.WSMessage(std::string(R"({"action":")") + kAction +
                   R"(","preposeCode":"P1001","data":{"electricDeviceNum":"981234567890","command":"6414",)"
                   R"("value":"12.50","note":"two  spaces"}})");
  // The command waits on the meter itself, not on a gateway. Compacting also removes spaces inside
  // string values, so "two  spaces" becomes "twospaces", while "12.50" keeps its trailing zero.
  EXPECT_THAT(meter->CmdList(),
              ElementsAre(std::string(kAction) +
                          R"(={"electricDeviceNum":"981234567890","command":"6414","value":"12.50","note":"twospaces"})"));
  EXPECT_THAT(Business(), Contains("[WS][设备]压入队列 - 编号[" + std::string(kAction) + "]"));
}

// A stale entry with the gateway's ID, registered before the live gateway (a replaced gateway, or
// an outsider who announced the ID first): the command goes to the live one.
TEST_F(IntakeTest, AStaleGatewayEntryDoesNotHideTheLiveOne) {
  TGateways gateways{SystemClock()};
  gateways.Add("BR-STALE", "0A1B2C", TCSVersion::TCSV_BR, 0, 1);  // registered first, unbound
  gateways.Add("BR-LIVE", "0A1B2C", TCSVersion::TCSV_BR, 7, 1);
  TCommandIntake intake(gateways, *fDevices, fQueue, "P1001");
  intake.WSMessage(Message(kAction, "123456789012", "0311"));
  EXPECT_TRUE(Replies().empty()) << "queued, not refused";
  EXPECT_EQ(gateways.locateBySerialNumber("BR-LIVE")->CmdCount(), 1u);
  EXPECT_EQ(gateways.locateBySerialNumber("BR-STALE")->CmdCount(), 0u);
  // A stale entry bound first and then let go likewise.
  TGateways second{SystemClock()};
  second.Add("BR-OUTSIDER", "0A1B2C", TCSVersion::TCSV_BR, 3, 1);
  second.Add("BR-LIVE", "0A1B2C", TCSVersion::TCSV_BR, 4, 1);
  second.UnbindHandle(3);
  TCommandIntake intake2(second, *fDevices, fQueue, "P1001");
  intake2.WSMessage(Message(kAction, "123456789012", "0311"));
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(second.locateBySerialNumber("BR-LIVE")->CmdCount(), 1u);
  EXPECT_EQ(second.locateBySerialNumber("BR-OUTSIDER")->CmdCount(), 0u);
}

TEST_F(IntakeTest, NoPreposeCodeConfiguredAcceptsAMessageWithout) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "");
  // The message has no preposeCode field at all; reaching the gateway's queue is the proof that it
  // was accepted.
  intake.WSMessage(R"({"action":"A0000000000000000000009","data":{"electricDeviceNum":"123456789012","command":"0311"}})");
  EXPECT_EQ(fGateways.LocateByGatewayID("0A1B2C")->CmdCount(), 1u);
}

// A command whose data is larger than the intake's bound is refused as malformed: answered 401 with
// the reason, one line, nothing queued; one at the bound is queued.
TEST_F(IntakeTest, DataLargerThanTheBoundIsRefused) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001", 1000);
  const auto withData = [](std::size_t bytes) {
    // {"electricDeviceNum":"123456789012","command":"0311","pad":"…"} of `bytes` bytes.
    const std::string head = R"({"electricDeviceNum":"123456789012","command":"0311","pad":")";
    return std::string(R"({"action":")") + kAction + R"(","preposeCode":"P1001","data":)" + head +
           std::string(bytes - head.size() - 2, 'x') + R"("}})";
  };
  intake.WSMessage(withData(1001));
  EXPECT_THAT(Replies(), ElementsAre(Rejected("[data]过长[1001字节] - 上限[1000字节]")));
  EXPECT_THAT(Business(), Contains("[WS]丢弃数据 - [data]过长[1001字节] - 上限[1000字节]"));
  const auto gateway = fGateways.LocateByGatewayID("0A1B2C");
  EXPECT_EQ(gateway->CmdCount(), 0u);
  intake.WSMessage(withData(1000));
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(gateway->CmdCount(), 1u);
}

// Commands with large data for a meter that does not answer (nothing leaves its queue): past the
// link's byte bound, and past its port's, each is answered as not queued; what waits stays within
// the bounds, counted in the port's budget.
TEST_F(IntakeTest, CommandsPastTheLinkOrPortByteBoundAreRefusedLikeAFullQueue) {
  const auto command = [](int i) {
    return std::string(R"({"action":"LARGE-DATA-COMMAND-)") + std::to_string(1000 + i) +
           R"(","preposeCode":"P1001","data":{"electricDeviceNum":"981234567890","command":"0311","pad":")" +
           std::string(60000, 'x') + R"("}})";
  };
  const std::size_t one = 200 * 1024;  // each comes to about 180 KB held: its text and its parsed string
  struct TCase {
    const char* name;
    std::size_t linkBound;
    std::size_t portBound;
  };
  for (const TCase& c : {TCase{"link", 5 * one, 64 * one}, TCase{"port", 64 * one, 3 * one}}) {
    SCOPED_TRACE(c.name);
    // The registry gives each link's queue its bound as it makes the entry.
    fDevices = std::make_unique<TDevices>(fPool.get(), SystemClock());
    fDevices->SetLinkQueueBounds({.maxBytes = c.linkBound});
    ASSERT_TRUE(fDevices->LoadFromDB());
    TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001", 64 * 1024);
    const auto meter = fDevices->LocateBySN("981234567890");
    meter->SetLinkHandle(9);
    fDevices->QueueBudget().SetMaxBytes(c.portBound);
    for (int i = 0; i < 40; ++i) intake.WSMessage(command(i));
    const std::size_t bound = std::min(c.linkBound, c.portBound);
    EXPECT_LE(meter->CmdBytes(), bound);
    EXPECT_GE(meter->CmdCount(), bound / one - 1) << "the bound is used, not only a command or two";
    EXPECT_EQ(fDevices->QueueBudget().Bytes(), meter->CmdBytes());
    const auto replies = Replies();
    EXPECT_EQ(replies.size(), 40 - meter->CmdCount());
    for (const auto& r : replies) EXPECT_THAT(r, HasSubstr(R"("code":401,"msg":"[指令入队]-失败")"));
    meter->TakeAll();
    EXPECT_EQ(fDevices->QueueBudget().Bytes(), 0u);
  }
}

TEST_F(IntakeTest, OversizedMessagesAreRefusedUnread) {
  TCommandIntake intake(fGateways, *fDevices, fQueue, "P1001");
  std::string big = Message(kAction, "123456789012", "0311");
  // Inserted before the two closing braces, the padding becomes one more field of data. The
  // message stays valid JSON for a reachable meter, so its length is the only ground for refusal;
  // the padding alone is already kMaxMessage long.
  big.insert(big.size() - 2, R"(,"pad":")" + std::string(TCommandIntake::kMaxMessage, 'x') + "\"");
  intake.WSMessage(big);
  EXPECT_EQ(fGateways.LocateByGatewayID("0A1B2C")->CmdCount(), 0u);
  EXPECT_TRUE(Replies().empty());
  const auto lines = Business();
  // Only the start of the line is compared, so the test does not depend on what follows the
  // bracket.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[WS]丢弃数据 - 数据过长["); }));
}

}  // namespace
}  // namespace vantrel::test
