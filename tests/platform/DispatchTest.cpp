#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/core/ServiceMetrics.h"
#include "service/tasks/Dispatch.h"
#include "tests/platform/TaskFixture.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

constexpr const char* kGatewayHeartbeat = "FFFF999999068006FEC9FE";
constexpr const char* kMeterHeartbeat = "AAAAAA";
constexpr const char* kReadClock = R"({"electricDeviceNum":"123456789012","command":"0311"})";
constexpr const char* kReadClockFrame = "FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE";
constexpr const char* kReadClock4G = R"({"electricDeviceNum":"981234567890","command":"0311"})";
constexpr const char* kReadClock4GFrame = "6890785634129868110103017716";

class DispatchTest : public TaskFixture {
 protected:
  void Pass() { fDispatch.DistributeData(); }
  // Neither link is due a heartbeat, so a pass writes only commands.
  void Heard() {
    if (const auto gateway = Gateway()) gateway->SetLastLiveTime(Now());
    if (const auto meter = Meter(k4GSN)) meter->SetLastLiveTime(Now());
  }

  TDispatcher fDispatch{fCtx};
};

TEST_F(DispatchTest, IdleLinksGetAHeartbeatAMinuteAndATryFiveSecondsAfterAFailedOne) {
  LoadStandardMeters();
  AddGateway();  // never heard: lastLiveTime 0
  struct TStep {
    const char* what;
    int advanceMs;
    bool writable;
    bool attempt;
  };
  const TStep steps[] = {
      {"never heard: at once", 0, false, true},
      {"the failed try is not repeated at the next pass", 200, true, false},
      {"nor within 5 s", 4600, true, false},
      {"5 s after the failed try", 400, true, true},
      {"not within the minute", 59800, true, false},
      {"a minute after the last", 400, false, true},
      {"failed again: not within 5 s", 4800, true, false},
      {"5 s later", 400, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Advance(milliseconds(s.advanceMs));
    fWritable = s.writable;
    fWrites.clear();
    Pass();
    if (s.attempt) {
      EXPECT_THAT(fWrites, ElementsAre(TWrite{true, kGatewayHandle, kGatewayHeartbeat, s.writable},
                                       TWrite{false, kMeterHandle, kMeterHeartbeat, s.writable}));
    } else {
      EXPECT_THAT(fWrites, IsEmpty());
    }
  }
}

TEST_F(DispatchTest, UnusableCommandsAreFinishedWithoutReply) {
  LoadStandardMeters();
  AddGateway();
  struct TCase {
    const char* what;
    bool onGateway;
    const char* json;
    std::vector<std::string> log;  // Business.log
  };
  const TCase cases[] = {
      {"unknown meter", true, R"({"electricDeviceNum":"000000000000","command":"0311"})", {}},
      {"meter with its own link", true, kReadClock4G, {}},
      {"not JSON", true, "{0311", {}},
      {"own link: not JSON", false, "{0311",
       {std::string("[TASK]取出队列 - 编号[") + kAction + "] DATA[{0311]",
        std::string("[TASK]处理终止 - DATA解析失败 - 编号[") + kAction + "] DATA[{0311]"}},
      {"own link: no command", false, R"({"electricDeviceNum":"981234567890"})",
       {std::string("[TASK]取出队列 - 编号[") + kAction + R"(] DATA[{"electricDeviceNum":"981234567890"}])",
        std::string("[TASK]处理终止 - [指令]或[设备号]为空 - 编号[") + kAction + "]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Heard();
    TCmdQueue& link = c.onGateway ? static_cast<TCmdQueue&>(*Gateway()) : *Meter(k4GSN);
    ASSERT_TRUE(test::Add(link, kAction, c.json, false));
    fWrites.clear();
    Pass();
    EXPECT_THAT(fWrites, IsEmpty());
    EXPECT_THAT(Replies(), IsEmpty());
    EXPECT_EQ(link.CmdCount(), 0u);
    EXPECT_EQ(link.CurrCmd().Cmd, "");
    EXPECT_EQ(NewLogTexts("Business.log"), c.log);
  }
}

// A command no frame can be made of is answered 401 at once, with the one text the platform knows
// for a command that reached no meter ("转发失败[设备无回应]"), whatever the cause: a parameter it
// lacks or cannot use, dates that do not parse, a meter address of the wrong length. The reason is
// the log's alone.
TEST_F(DispatchTest, CommandsWithoutAFrameAreAnswered401WithTheRealReasonInTheLog) {
  LoadStandardMeters();
  AddGateway();
  struct TCase {
    bool onGateway;
    const char* json;
    const char* reason;
  };
  const TCase cases[] = {
      {false, R"({"electricDeviceNum":"981234567890","command":"2D1C","value":-0.5})",
       "缺少参数[value]或该值小于0.00"},
      {false, R"({"electricDeviceNum":"981234567890","command":"2D1C"})", "缺少参数[value]或该值小于0.00"},
      {false, R"({"electricDeviceNum":"981234567890","command":"8514"})", "缺少参数[list]"},
      {true, R"({"electricDeviceNum":"123456789012","command":"8514","road":1})", "缺少参数[list]"},
      {false,
       R"({"electricDeviceNum":"981234567890","command":"8614","startTime":"2024-02-30 08:00:00","endTime":"2024-03-01"})",
       "参数[startTime]或[endTime]不是有效的日期时间"},
      {true,
       R"({"electricDeviceNum":"123456789012","command":"8614","startTime":"2024-03-01","endTime":"tomorrow"})",
       "参数[startTime]或[endTime]不是有效的日期时间"},
      {false, R"({"electricDeviceNum":"98123456789","command":"0311"})", "未产生有效数据,可能是[表号]错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Heard();
    TCmdQueue& link = c.onGateway ? static_cast<TCmdQueue&>(*Gateway()) : *Meter(k4GSN);
    ASSERT_TRUE(test::Add(link, kAction, c.json, false));
    fWrites.clear();
    Pass();
    EXPECT_THAT(fWrites, IsEmpty());
    EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply()));
    EXPECT_THAT(NewLogTexts("Business.log"),
                ElementsAre(std::string("[TASK]取出队列 - 编号[") + kAction + "] DATA[" + c.json + "]",
                            std::string("[TASK]转发失败 -> TCP - 编号[") + kAction + "] - " + c.reason + " ",
                            "[WS]写入发送队列 - 成功 - " + NoAnswerReply() + " "));
    EXPECT_EQ(link.CmdCount(), 0u);
    EXPECT_EQ(link.CurrCmd().Cmd, "");
  }
  EXPECT_THAT(fKicks, IsEmpty()) << "a refused command says nothing about the link";
}

TEST_F(DispatchTest, FramesAsSent) {
  LoadStandardMeters();
  AddGateway();
  SetLocalTime({2025, 1, 2, 3, 4, 5, 0});  // "now" for clock commands
  struct TCase {
    const char* what;
    bool onGateway;
    const char* json;
    const char* frame;
  };
  const TCase cases[] = {
      {"through the gateway, on the meter's way", true, kReadClock, kReadClockFrame},
      {"own link", false, kReadClock4G, kReadClock4GFrame},
      {"211C state \"1c\"", false, R"({"electricDeviceNum":"981234567890","command":"211C","road":1,"state":"1c"})",
       "68907856341298681C0321011CD74516"},
      {"211C state 1", false, R"({"electricDeviceNum":"981234567890","command":"211C","road":1,"state":1})",
       "68907856341298681C032101014B8616"},
      {"211C state \"x\"", false, R"({"electricDeviceNum":"981234567890","command":"211C","road":1,"state":"x"})",
       "68907856341298681C0321011CD74516"},
      {"6614 at the given time", false,
       R"({"electricDeviceNum":"981234567890","command":"6614","deviceTime":"2024-06-15 12:34:56"})",
       "6890785634129868140766563412150624B7F216"},
      {"6614 with a time that is none: now", false,
       R"({"electricDeviceNum":"981234567890","command":"6614","deviceTime":"abc"})",
       "68907856341298681407660504030201257B6216"},
      {"6614 without a time: now", false, R"({"electricDeviceNum":"981234567890","command":"6614","way":0})",
       "68907856341298681407660504030201257B6216"},
      {"8A11", false, R"({"electricDeviceNum":"981234567890","command":"8A11"})", "689078563412986811028A0020F716"},
      {"8a11", false, R"({"electricDeviceNum":"981234567890","command":"8a11"})", "689078563412986811028A0020F716"},
      {"2D1C value 0", false, R"({"electricDeviceNum":"981234567890","command":"2D1C","value":0})",
       "68907856341298681C122D0000000000000000000000000000000000429816"},
      {"6619 on the way it names", true, R"({"electricDeviceNum":"999999999999","command":"6619","way":0})",
       "FFFF2C1B0A1BEE00116899999999999968190766050403020125483C16FF2617FE"},
      {"6618 on the way it names", true, R"({"electricDeviceNum":"123456789012","command":"6618","way":1})",
       "FFFF2C1B0A1BEE011168999999999999681807660504030201256BD716FF1CCBFE"},
      {"broadcast address on the way it names", true, R"({"electricDeviceNum":"999999999999","command":"0311","way":3})",
       "FFFF2C1B0A15EE03116899999999999968110103017716FF340BFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Heard();
    TCmdQueue& link = c.onGateway ? static_cast<TCmdQueue&>(*Gateway()) : *Meter(k4GSN);
    ASSERT_TRUE(test::Add(link, kAction, c.json, false));
    fWrites.clear();
    Pass();
    EXPECT_THAT(fWrites, ElementsAre(TWrite{c.onGateway, c.onGateway ? kGatewayHandle : kMeterHandle, c.frame, true}));
    EXPECT_THAT(NewLogTexts("Business.log"),
                ElementsAre(std::string("[TASK]取出队列 - 编号[") + kAction + "] DATA[" + c.json + "]",
                            std::string("[TASK]转发数据 -> TCP - 编号[") + kAction + "] - " + c.frame + " "));
    EXPECT_EQ(link.CurrCmd().Cmd, kAction) << "in flight until answered";
    test::Finish(link, kAction, false, 200);  // the meter's answer
  }
  EXPECT_THAT(Replies(), IsEmpty());
}

TEST_F(DispatchTest, AMeterOnAWayAboveFourIsNotSentToAndItsCommandEndsUnanswered) {
  // 260 is not cut to its low 8 bits: that would be way 4, another meter's channel.
  const std::pair<const char*, int> meters[] = {{"123456789013", 5}, {"123456789014", 260}};
  LoadMeters({{.SN = meters[0].first, .LinkType = 2, .GatewayID = kGateway, .WayID = meters[0].second},
              {.SN = meters[1].first, .LinkType = 2, .GatewayID = kGateway, .WayID = meters[1].second}});
  AddGateway();
  for (const auto& [sn, way] : meters) {
    SCOPED_TRACE(way);
    Heard();
    ASSERT_TRUE(test::Add(*Gateway(), kAction, R"({"electricDeviceNum":")" + std::string(sn) + R"(","command":"0311"})", false));
    Pass();
    EXPECT_THAT(fWrites, IsEmpty());
    EXPECT_THAT(NewLogTexts("Business.log"), IsEmpty()) << "refused before it is taken";
    EXPECT_EQ(Gateway()->CurrCmd().Cmd, kAction);
    Advance(milliseconds(3100));
    Pass();
    EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply()));
    NewLogTexts("Business.log");  // the reply's line
    EXPECT_EQ(Gateway()->CmdCount(), 0u);
    EXPECT_EQ(Gateway()->CurrCmd().Cmd, "");
    EXPECT_EQ(Gateway()->LinkHandle(), kGatewayHandle) << "a gateway keeps its connection";
  }
}

TEST_F(DispatchTest, AGatewayCommandGoesOutAsOftenAsTheRetryCountThreeSecondsApart) {
  LoadMeters({{.SN = kMeterSN, .LinkType = 2, .GatewayID = kGateway, .WayID = 2}});
  AddGateway(3);
  Heard();
  ASSERT_TRUE(test::Add(*Gateway(), kAction, kReadClock, false));
  struct TStep {
    int advanceMs;
    std::size_t sends;
    bool answered;
  };
  const TStep steps[] = {{0, 1, false},    {2900, 1, false}, {200, 2, false}, {2900, 2, false},
                         {200, 3, false},  {2900, 3, false}, {200, 3, true}};
  int elapsed = 0;
  const std::uint64_t givenUp = fMetrics.givenUp.Value();
  for (const auto& s : steps) {
    elapsed += s.advanceMs;
    SCOPED_TRACE(elapsed);
    Advance(milliseconds(s.advanceMs));
    Pass();
    EXPECT_EQ(fWrites.size(), s.sends);
    EXPECT_EQ(Replies(), s.answered ? std::vector<std::string>{NoAnswerReply()} : std::vector<std::string>{});
    EXPECT_EQ(fMetrics.givenUp.Value() - givenUp, s.answered ? 1u : 0u) << "counted once, when given up";
  }
  for (const auto& w : fWrites) EXPECT_EQ(w, (TWrite{true, kGatewayHandle, kReadClockFrame, true}));
  EXPECT_EQ(Gateway()->CmdCount(), 0u);
  EXPECT_EQ(Gateway()->CurrCmd().Cmd, "");
}

TEST_F(DispatchTest, ASilentMeterWithItsOwnLinkIsDisconnectedAfterThreeAndAHalfSeconds) {
  LoadStandardMeters();
  struct TCase {
    bool kickable;
    TLinkHandle handleAfter;
    std::vector<std::string> deviceLog;
  };
  const TCase cases[] = {{true, 0, {"强制断开连接 - Handle[7] SN[981234567890]"}},
                         {false, kMeterHandle, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kickable);
    const auto meter = Meter(k4GSN);
    meter->SetLinkHandle(kMeterHandle);
    Heard();
    fKickable = c.kickable;
    fKicks.clear();
    ASSERT_TRUE(test::Add(*meter, kAction, kReadClock4G, false));
    fWrites.clear();
    Pass();
    EXPECT_THAT(fWrites, ElementsAre(TWrite{false, kMeterHandle, kReadClock4GFrame, true}));
    Advance(milliseconds(3400));
    Pass();
    EXPECT_THAT(Replies(), IsEmpty());
    EXPECT_THAT(fKicks, IsEmpty());
    Advance(milliseconds(200));
    Pass();
    EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply()));
    EXPECT_THAT(fKicks, ElementsAre(kMeterHandle));
    EXPECT_EQ(meter->LinkHandle(), c.handleAfter);
    EXPECT_EQ(NewLogTexts("DEVICE.log"), c.deviceLog);
    EXPECT_EQ(meter->CurrCmd().Cmd, "");
  }
}

// A reply that claimed its command's answer just as the command ran out of time answers it alone:
// the command is neither given up nor sent again, and the meter that answered keeps its link.
TEST_F(DispatchTest, ACommandWhoseReplyIsBeingAnsweredIsNotGivenUp) {
  LoadStandardMeters();
  const auto meter = Meter(k4GSN);
  meter->SetLinkHandle(kMeterHandle);
  Heard();
  ASSERT_TRUE(test::Add(*meter, kAction, kReadClock4G, false));
  Pass();
  ASSERT_EQ(fWrites.size(), 1u);
  ASSERT_TRUE(test::Claim(*meter, kAction));  // the receive thread, with the reply in hand
  Advance(milliseconds(3600));
  Heard();
  Pass();
  EXPECT_THAT(Replies(), IsEmpty());
  EXPECT_THAT(fKicks, IsEmpty());
  EXPECT_EQ(fWrites.size(), 1u);
  EXPECT_EQ(meter->LinkHandle(), kMeterHandle);
  EXPECT_EQ(meter->CurrCmd().Cmd, kAction);

  // The claim given back (the answer could not be queued): the next pass gives it up as usual.
  test::Release(*meter, kAction);
  Pass();
  EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply()));
  EXPECT_THAT(fKicks, ElementsAre(kMeterHandle));
}

// A failure after the command was taken from its queue ("取出队列") leaves its line in SYS.log, and
// the command stays in flight for the retry rule, which answers it in the end.
TEST_F(DispatchTest, AFailureAfterTheCommandLeftItsQueueIsWrittenDownAndTheCommandStaysInFlight) {
  LoadStandardMeters();
  AddGateway();
  Heard();
  ASSERT_TRUE(test::Add(*Gateway(), kAction, kReadClock, false));
  NewLogTexts("SYS.log");
  fCtx.relayMessage = [](bool, TLinkHandle, std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("boom");
  };
  Pass();
  EXPECT_THAT(NewLogTexts("SYS.log"), ElementsAre("TTaskThread.ForwardCmd Err - boom"));
  EXPECT_EQ(Gateway()->CurrCmd().Cmd, kAction);
  EXPECT_THAT(Replies(), IsEmpty());
}

}  // namespace
}  // namespace vantrel::test
