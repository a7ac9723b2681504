#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "service/core/GlobalBinding.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "tests/support/TestSupport.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CmdQueueTest : public ::testing::Test {
 protected:
  TManualClock fClock;
  TCmdQueue fQueue{fClock};
};

TEST_F(CmdQueueTest, AddRefusesBlankNamesAndTexts) {
  struct TCase {
    const char* action;
    const char* json;
  };
  for (const auto& c : {TCase{"", "{}"}, TCase{"   ", "{}"}, TCase{"A1", ""}, TCase{"A1", " \t "}}) {
    SCOPED_TRACE(std::string(c.action) + "|" + c.json);
    EXPECT_FALSE(test::Add(fQueue, c.action, c.json, false));
    EXPECT_FALSE(test::Add(fQueue, c.action, c.json, true));
  }
  EXPECT_TRUE(fQueue.CmdList().empty());
}

// A full queue refuses both kinds of add and says so once in SYS.log until it has room again.
TEST_F(CmdQueueTest, AFullQueueRefusesNewCommandsAndLogsOncePerStreak) {
  TTempDir dir;
  TLogOptions options;
  options.folder = dir.Path();
  THSLog sys("SYS.log", true, options);
  TGlobalBinding<THSLog> binding(GLogSys, &sys);
  TCmdQueue queue(fClock, 1, {.maxCount = 3});
  const auto refusals = [&] {
    sys.Flush();
    int n = 0;
    for (const auto& line : ReadLogTexts(dir.Path() / "SYS.log")) n += line.find("TCmdQueue.CmdAdd - 队列已满[3]") != std::string::npos;
    return n;
  };

  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(test::Add(queue, name, "{}", false));
  EXPECT_FALSE(test::Add(queue, "d", "{}", false));
  EXPECT_FALSE(test::Add(queue, "e", "{}", true));
  EXPECT_THAT(queue.CmdList(), ElementsAre("a={}", "b={}", "c={}"));
  EXPECT_EQ(refusals(), 1);

  std::string action, json;
  TResultCode code{};
  ASSERT_TRUE(test::Get(queue, action, json, code));
  ASSERT_TRUE(test::Finish(queue, action, false, 200));
  EXPECT_TRUE(test::Add(queue, "f", "{}", true)) << "room again";
  EXPECT_FALSE(test::Add(queue, "g", "{}", false));
  EXPECT_EQ(refusals(), 2) << "a new streak of refusals is logged again";
}

// A platform command of `dataBytes` of data for one meter.
TCommandPtr LargeCommand(const std::string& action, std::size_t dataBytes) {
  return MakeCommand(action, R"({"electricDeviceNum":"981234567801","command":"0311","pad":")" +
                                 std::string(dataBytes, 'x') + R"("})");
}

// A command is counted as it is held: its texts and its parsed parameters, each string and each
// element of an array or object; a command of a real site comes to about 1 KB.
TEST(CommandBytes, ACommandCountsItsTextAndItsParsedParameters) {
  const std::size_t mb = 1024 * 1024;
  // The parser grows a string as it reads it: its capacity is what it holds.
  EXPECT_GE(LargeCommand("A1", mb)->bytes, 2 * mb) << "the text and the parsed string";
  EXPECT_LT(LargeCommand("A1", mb)->bytes, 4 * mb);
  std::string numbers = R"({"command":"0311","list":[)";
  for (int i = 0; i < 100000; ++i) numbers += i == 0 ? "1" : ",1";
  numbers += "]}";
  const TCommandPtr array = MakeCommand("A2", numbers);
  EXPECT_GE(array->bytes, numbers.size() + 100000 * sizeof(TJson)) << "every element of the array";
  std::string members = "{";
  for (int i = 0; i < 10000; ++i) members += (i == 0 ? "" : ",") + fmt::format(R"("member-with-a-long-name-{}":1)", i);
  members += "}";
  EXPECT_GE(MakeCommand("A3", members)->bytes, members.size() + 10000 * (sizeof(TJson::object_t::value_type) + 16))
      << "every member and its name";
  const TCommandPtr reading = MakeOwnCommand(
      "1790000000000000001", R"({"electricDeviceNum":"123456789012","command":"0811","road":"1100","dataNum":1})");
  EXPECT_GT(reading->bytes, 500u);
  EXPECT_LT(reading->bytes, 1500u);
  EXPECT_LT(MakeCommand("A4", "not JSON")->bytes, 500u);
}

// A link's queue holds at most [LIMIT] iLinkQueueMaxKB of commands, and all links of a port
// together at most its budget ([LIMIT] iPortQueueMaxMB): a command past either is refused as by a
// full queue, with one SYS.log line per streak (per link, and per port); what leaves the queue in
// any way (finished, given up, taken away, the link freed) gives its bytes back.
TEST(CmdQueueBytes, TheLinkAndThePortBoundRefuseLikeAFullQueue) {
  TTempDir dir;
  TLogOptions options;
  options.folder = dir.Path();
  THSLog sys("SYS.log", true, options);
  TGlobalBinding<THSLog> binding(GLogSys, &sys);
  const std::size_t one = LargeCommand("SIZE", 10000)->bytes;
  std::size_t seen = 0;
  const auto newLines = [&] {
    sys.Flush();
    const auto lines = ReadLogTexts(dir.Path() / "SYS.log");
    std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end());
    seen = lines.size();
    return added;
  };
  TManualClock clock;
  auto budget = std::make_shared<TQueueBudget>();
  budget->SetMaxBytes(5 * one);
  const TQueueBounds linkBound{.maxBytes = 3 * one + 2048};
  TCmdQueue first(clock, 1, linkBound);
  first.SetQueueBudget(budget);
  auto second = std::make_unique<TCmdQueue>(clock, 1, linkBound);
  second->SetQueueBudget(budget);

  // The link's bound: three such commands.
  for (const char* name : {"L1", "L2", "L3"}) ASSERT_TRUE(first.CmdAdd(LargeCommand(name, 10000), false)) << name;
  EXPECT_EQ(first.CmdBytes(), 3 * one);
  EXPECT_FALSE(first.CmdAdd(LargeCommand("L4", 10000), false));
  EXPECT_FALSE(first.CmdAdd(LargeCommand("L5", 10000), true));
  EXPECT_FALSE(first.CmdAdd(LargeCommand("HUGE", 40000), false)) << "larger than the bound alone";
  EXPECT_THAT(newLines(), ElementsAre(fmt::format("TCmdQueue.CmdAdd - 队列已满[{}字节] - 拒绝 编号[L4] 指令[{}字节]",
                                                  3 * one + 2048, one)));
  EXPECT_EQ(first.CmdCount(), 3u);
  EXPECT_TRUE(test::Add(first, "SMALL", "{}", false)) << "a small command still fits";

  // The port's bound: two more such commands on any of its links.
  ASSERT_TRUE(second->CmdAdd(LargeCommand("P1", 10000), false));
  EXPECT_FALSE(second->CmdAdd(LargeCommand("P2", 10000), false));
  EXPECT_FALSE(second->CmdAdd(LargeCommand("P3", 10000), false));
  EXPECT_THAT(newLines(), ElementsAre(fmt::format("TCmdQueue.CmdAdd - 端口队列已满[{}字节] - 拒绝 编号[P2] 指令[{}字节]",
                                                  5 * one, one)));

  // A command given up after its sends, one finished, and one taken away each give their bytes back.
  std::string action, json;
  TResultCode code{};
  ASSERT_TRUE(test::Get(first, action, json, code));
  EXPECT_FALSE(test::Get(first, action, json, code));
  ASSERT_EQ(code, TResultCode::RC_exceeded);
  ASSERT_TRUE(test::Finish(first, action, false, 0));
  EXPECT_TRUE(second->CmdAdd(LargeCommand("P4", 10000), false)) << "room on the port again";
  EXPECT_FALSE(second->CmdAdd(LargeCommand("P5", 10000), false));
  EXPECT_THAT(newLines(), ElementsAre(HasSubstr("端口队列已满"))) << "a new streak of the port's refusals";
  ASSERT_TRUE(test::Get(first, action, json, code));
  ASSERT_EQ(action, "L2");
  ASSERT_TRUE(test::Finish(first, "L2", false, 0));
  EXPECT_TRUE(first.CmdAdd(LargeCommand("L6", 10000), false));
  EXPECT_FALSE(first.CmdAdd(LargeCommand("L7", 10000), false));
  EXPECT_THAT(newLines(), ElementsAre(HasSubstr("端口队列已满")));
  EXPECT_THAT(second->TakeAll(), ElementsAre("P1", "P4"));
  EXPECT_EQ(second->CmdBytes(), 0u);
  EXPECT_TRUE(second->CmdAdd(LargeCommand("P6", 10000), false));
  EXPECT_EQ(budget->Bytes(), first.CmdBytes() + second->CmdBytes());
  second.reset();  // a link freed with a command waiting
  EXPECT_EQ(budget->Bytes(), first.CmdBytes());
  EXPECT_THAT(first.TakeAll(), ElementsAre("L3", "SMALL", "L6"));
  EXPECT_EQ(budget->Bytes(), 0u);
}

TEST_F(CmdQueueTest, PushInGoesFirstOthersKeepArrivalOrder) {
  ASSERT_TRUE(test::Add(fQueue, "a", "{\"n\":1}", false));
  ASSERT_TRUE(test::Add(fQueue, "b", "{\"n\":2}", false));
  ASSERT_TRUE(test::Add(fQueue, "c", "{\"n\":3}", true));
  ASSERT_TRUE(test::Add(fQueue, "d", "{\"n\":4}", true));
  // Values are kept untrimmed, and a value may contain "=".
  ASSERT_TRUE(test::Add(fQueue, " e ", "{\"x\":\"a=b\"}", false));
  EXPECT_THAT(fQueue.CmdList(),
              ElementsAre("d={\"n\":4}", "c={\"n\":3}", "a={\"n\":1}", "b={\"n\":2}", " e ={\"x\":\"a=b\"}"));
}

TEST_F(CmdQueueTest, GetOnEmptyQueue) {
  std::string action = "x", json = "y";
  TResultCode code = TResultCode::RC_valid;
  EXPECT_FALSE(test::Get(fQueue, action, json, code));
  EXPECT_EQ(code, TResultCode::RC_invalid);
  EXPECT_EQ(action, "");
  EXPECT_EQ(json, "");
}

// With a retry count of n the head is handed out n times and removed at the call after.
TEST(CmdQueueRetry, HeadHandedOutRetryCountTimesThenRemoved) {
  for (std::uint8_t retries : {std::uint8_t{1}, std::uint8_t{3}}) {
    SCOPED_TRACE(static_cast<int>(retries));
    TManualClock clock;
    TCmdQueue q(clock, retries);
    ASSERT_TRUE(test::Add(q, "ACT1", "{\"a\":\"x=y\"}", false));
    ASSERT_TRUE(test::Add(q, "ACT2", "{}", false));
    std::string action, json;
    TResultCode code{};
    for (int i = 1; i <= retries; ++i) {
      clock.Advance(std::chrono::seconds(1));
      EXPECT_TRUE(test::Get(q, action, json, code));
      EXPECT_EQ(code, TResultCode::RC_valid);
      EXPECT_EQ(action, "ACT1");
      EXPECT_EQ(json, "{\"a\":\"x=y\"}");
      EXPECT_EQ(q.CurrCmd().SendCount, i);
      EXPECT_EQ(q.CurrCmd().SendTime, NowDateTime(clock));
    }
    EXPECT_FALSE(test::Get(q, action, json, code));
    EXPECT_EQ(code, TResultCode::RC_exceeded);
    EXPECT_EQ(action, "ACT1") << "the out strings name the exhausted head";
    EXPECT_THAT(q.CmdList(), ElementsAre("ACT2={}"));
    EXPECT_EQ(q.CurrCmd().Cmd, "ACT1") << "CurrCmd keeps naming it until CmdFinish";
    EXPECT_TRUE(test::Finish(q, action, false, 200));
    EXPECT_EQ(q.CurrCmd().Cmd, "");
    EXPECT_TRUE(test::Get(q, action, json, code));
    EXPECT_EQ(action, "ACT2");
  }
}

TEST_F(CmdQueueTest, PushInInterruptsAndTheInterruptedStartsAfresh) {
  std::string action, json;
  TResultCode code{};
  ASSERT_TRUE(test::Add(fQueue, "slow", "{}", false));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  ASSERT_TRUE(test::Add(fQueue, "urgent", "{}", true));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  EXPECT_EQ(action, "urgent");
  EXPECT_EQ(fQueue.CurrCmd().SendCount, 1);
  ASSERT_TRUE(test::Finish(fQueue, "urgent", false, 200));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  EXPECT_EQ(action, "slow");
  EXPECT_EQ(fQueue.CurrCmd().SendCount, 1);
}

// The queue holds the commands themselves: a number with "=" in it is handed out, in flight and
// finished whole (a queue of "name=value" lines would cut it at its first "="), and what dispatch
// and the reply matching read is the command that was queued, not a copy parsed again.
TEST_F(CmdQueueTest, TheCommandQueuedIsTheOneHandedOutWhole) {
  const std::string text = R"({"electricDeviceNum":"123456789012","command":"0811","road":"1010"})";
  const TCommandPtr queued = MakeCommand("PLAT=ACTION=000000000001", text);
  ASSERT_TRUE(fQueue.CmdAdd(queued, false));
  EXPECT_THAT(fQueue.CmdList(), ElementsAre("PLAT=ACTION=000000000001=" + text));
  TCommandPtr handed;
  TResultCode code{};
  ASSERT_TRUE(fQueue.CmdGet(handed, code));
  EXPECT_EQ(handed, queued);
  EXPECT_EQ(fQueue.InFlightCommand(), queued);
  EXPECT_EQ(fQueue.CurrCmd().Cmd, "PLAT=ACTION=000000000001");
  EXPECT_EQ(fQueue.CurrCmd().Json, text);
  EXPECT_TRUE(test::Claim(fQueue, "plat=action=000000000001"));
  ASSERT_TRUE(test::Finish(fQueue, "PLAT=ACTION=000000000001", false, 200));
  EXPECT_TRUE(fQueue.CmdList().empty());
  EXPECT_EQ(fQueue.InFlightCommand(), nullptr);
  EXPECT_FALSE(fQueue.CmdAdd(TCommandPtr{}, false)) << "no command";
}

// A command is finished as the object it is: another command of the same name (in any letter case)
// removes nothing, yet CurrCmd is cleared whatever is finished.
TEST_F(CmdQueueTest, FinishRemovesTheCommandItselfAndAlwaysClearsCurrCmd) {
  std::string action, json;
  TResultCode code{};
  ASSERT_TRUE(test::Add(fQueue, "abc", "{}", false));
  ASSERT_TRUE(test::Add(fQueue, "other", "{}", false));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));

  EXPECT_TRUE(fQueue.CmdFinish(*MakeCommand("ABC", "{}"), false, 200));
  EXPECT_EQ(fQueue.CurrCmd().Cmd, "");
  EXPECT_EQ(fQueue.CurrCmd().SendTime, 0.0);
  EXPECT_EQ(fQueue.CmdList().size(), 2u) << "a namesake is not the command";

  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  const TCommandPtr inFlight = fQueue.InFlightCommand();
  ASSERT_TRUE(inFlight);
  EXPECT_FALSE(fQueue.ClaimAnswer(*MakeCommand("abc", "{}"))) << "claimed only as itself";
  EXPECT_TRUE(fQueue.CmdFinish(*inFlight, true, 200));
  EXPECT_THAT(fQueue.CmdList(), ElementsAre("other={}"));
  EXPECT_DOUBLE_EQ(fQueue.CurrCmd().SendTime, NowDateTime(fClock) + 200.0 / 86'400'000.0);
}

// The command in flight has one answer: the first claim wins; the others (a late reply, a give-up
// in the same moment, a reload taking the link's commands) find it taken.
TEST_F(CmdQueueTest, TheAnswerOfTheCommandInFlightIsClaimedOnce) {
  std::string action, json;
  TResultCode code{};
  EXPECT_FALSE(test::Claim(fQueue, "ACT1")) << "nothing in flight";
  ASSERT_TRUE(test::Add(fQueue, "ACT1", "{}", false));
  ASSERT_TRUE(test::Add(fQueue, "ACT2", "{}", false));
  EXPECT_FALSE(test::Claim(fQueue, "ACT1")) << "queued, not yet in flight";
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  EXPECT_FALSE(test::Claim(fQueue, "ACT2")) << "another command";
  EXPECT_TRUE(test::Claim(fQueue, "act1"));
  EXPECT_FALSE(test::Claim(fQueue, "ACT1")) << "claimed twice";

  // While the answer is on its way nothing is handed out, neither again nor the next command.
  fClock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(test::Get(fQueue, action, json, code));
  EXPECT_EQ(code, TResultCode::RC_invalid);
  EXPECT_THAT(fQueue.CmdList(), ElementsAre("ACT1={}", "ACT2={}"));

  // An answer that could not be queued gives the claim back.
  test::Release(fQueue, "ACT2");
  EXPECT_FALSE(test::Claim(fQueue, "ACT1")) << "released only by its own name";
  test::Release(fQueue, "ACT1");
  EXPECT_TRUE(test::Claim(fQueue, "ACT1"));

  // A link going away leaves the claimed command to its claimer.
  EXPECT_THAT(fQueue.TakeAll(), ElementsAre("ACT2"));
  EXPECT_FALSE(test::Claim(fQueue, "ACT1"));

  // Finishing ends the claim: the next command is handed out and can be claimed.
  ASSERT_TRUE(test::Add(fQueue, "ACT3", "{}", false));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  EXPECT_TRUE(test::Claim(fQueue, "ACT3"));
  ASSERT_TRUE(test::Finish(fQueue, "ACT3", false, 0));
  ASSERT_TRUE(test::Add(fQueue, "ACT4", "{}", false));
  ASSERT_TRUE(test::Get(fQueue, action, json, code));
  EXPECT_EQ(action, "ACT4");
  EXPECT_TRUE(test::Claim(fQueue, "ACT4"));
}

// A reply and a give-up racing for each of many commands: every command is answered exactly once.
TEST(CmdQueueRace, AReplyAndAGiveUpInTheSameMomentAnswerOnce) {
  TManualClock clock;
  TCmdQueue q(clock, 1);
  constexpr int kCommands = 20000;
  std::atomic<int> inFlight{-1};
  std::atomic<int> answers{0};
  std::atomic<bool> done{false};
  // The receive side: answers whatever it saw in flight, as a reply read a moment earlier would.
  std::thread replies([&] {
    int last = -1;
    while (!done.load()) {
      const int seen = inFlight.load();
      if (seen == last || seen < 0) continue;
      const std::string name = "A" + std::to_string(seen);
      if (test::Claim(q, name)) {
        answers.fetch_add(1);
        test::Finish(q, name, false, 0);
      }
      last = seen;
    }
  });
  std::string action, json;
  TResultCode code{};
  for (int i = 0; i < kCommands; ++i) {
    const std::string name = "A" + std::to_string(i);
    ASSERT_TRUE(test::Add(q, name, "{}", false));
    ASSERT_TRUE(test::Get(q, action, json, code));
    inFlight.store(i);
    // The dispatch side: out of sends, gives the command up unless its reply claimed it.
    if (!test::Get(q, action, json, code) && code == TResultCode::RC_exceeded && test::Claim(q, name)) {
      answers.fetch_add(1);
      test::Finish(q, name, false, 0);
    }
    // The next command starts once this one is finished by whichever side answered it.
    for (int spins = 0; !q.CurrCmd().Cmd.empty() && spins < 10'000'000; ++spins) std::this_thread::yield();
    ASSERT_TRUE(q.CurrCmd().Cmd.empty());
  }
  done.store(true);
  replies.join();
  EXPECT_EQ(answers.load(), kCommands);
}

TEST_F(CmdQueueTest, Liveness) {
  fQueue.RecordLastLiveTime();
  const TDateTime now = NowDateTime(fClock);
  EXPECT_EQ(fQueue.lastLiveTime(), now);
  fQueue.DelayLastLiveTime();
  EXPECT_DOUBLE_EQ(fQueue.lastLiveTime(), now + 5000.0 / 86'400'000.0);
}

// ---- gateway registry -----------------------------------------------------------------------

TEST(Gateways, ReRegistrationKeepsTheQueueAndRebinds) {
  TManualClock clock;
  TGateways gateways(clock);
  gateways.Add("SN-1", "GW01", TCSVersion::TCSV_BR, 11, 1);
  auto first = gateways.locateBySerialNumber("SN-1");
  ASSERT_TRUE(first);
  first->RecordLastLiveTime();
  first->SetSyncClockTime(123.0);
  ASSERT_TRUE(test::Add(*first, "job", "{}", false));

  gateways.Add("SN-1", "GW02", TCSVersion::TCSV_BR, 12, 3);
  ASSERT_EQ(gateways.Count(), 1);
  auto again = gateways.locateBySerialNumber("SN-1");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->LinkHandle(), 12u);
  EXPECT_EQ(again->GatewayID(), "GW02");
  EXPECT_EQ(again->ReTrySendCount(), 3);
  EXPECT_EQ(again->lastLiveTime(), 0.0);
  EXPECT_EQ(again->SyncClockTime(), 123.0);
  EXPECT_THAT(again->CmdList(), ElementsAre("job={}"));
  EXPECT_EQ(gateways.locateByHandle(12), first);
  EXPECT_EQ(gateways.locateByHandle(11), nullptr);
  EXPECT_EQ(gateways.LocateByGatewayID("GW02"), first);
  EXPECT_EQ(gateways.LocateByGatewayID("gw02"), nullptr) << "lookups are case-sensitive";
}

TEST(Gateways, LookupsAndClockMarks) {
  TManualClock clock;
  TGateways gateways(clock);
  EXPECT_FALSE(gateways.NeedSyncClock("GW"));
  gateways.Add("A", "GW'1", TCSVersion::TCSV_BR, 1, 1);
  gateways.Add("B", "GW'1", TCSVersion::TCSV_BR, 2, 1);
  gateways.Add("C", "GW3", TCSVersion::TCSV_BR, 3, 1);
  for (int i = 0; i < 3; ++i) gateways.Items(i)->SetSyncClockTime(5.0);

  EXPECT_TRUE(gateways.NeedSyncClock("nobody"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gateways.Items(i)->SyncClockTime(), 5.0);

  // Every entry bound keeps its clock; only an entry without a connection is marked due.
  EXPECT_TRUE(gateways.NeedSyncClock("GW'1"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gateways.Items(i)->SyncClockTime(), 5.0);
  EXPECT_EQ(gateways.LocateByGatewayID("GW'1")->SerialNumber(), "B") << "both bound: the latest binding";
  EXPECT_TRUE(gateways.HandleReachesGatewayID(1, "GW'1"));
  EXPECT_TRUE(gateways.HandleReachesGatewayID(2, "GW'1"));
  EXPECT_FALSE(gateways.HandleReachesGatewayID(3, "GW'1"));
  EXPECT_FALSE(gateways.HandleReachesGatewayID(0, "GW'1"));
  EXPECT_EQ(gateways.UnbindHandle(1), 1);
  EXPECT_FALSE(gateways.HandleReachesGatewayID(1, "GW'1"));
  EXPECT_TRUE(gateways.NeedSyncClock("GW'1"));
  EXPECT_EQ(gateways.Items(0)->SyncClockTime(), 0.0);
  EXPECT_EQ(gateways.Items(1)->SyncClockTime(), 5.0);
  EXPECT_EQ(gateways.Items(2)->SyncClockTime(), 5.0);
  EXPECT_EQ(gateways.Items(3), nullptr);
  EXPECT_EQ(gateways.Items(-1), nullptr);

  auto held = gateways.Items(2);
  gateways.Clear();
  EXPECT_EQ(gateways.Count(), 0);
  EXPECT_EQ(held->SerialNumber(), "C") << "an entry held by a caller outlives Clear";
}

TEST(Gateways, TheIndexesFollowEveryRebindAndChangeOfID) {
  TManualClock clock;
  TGateways gateways(clock);
  gateways.Add("A", "GW1", TCSVersion::TCSV_BR, 7, 1);
  gateways.Add("B", "GW1", TCSVersion::TCSV_BR, 7, 1);  // one connection announcing two serials
  gateways.Add("C", "GW2", TCSVersion::TCSV_BR, 8, 1);

  EXPECT_EQ(gateways.locateByHandle(7)->SerialNumber(), "A");
  EXPECT_EQ(gateways.LocateByGatewayID("GW1")->SerialNumber(), "B") << "the latest binding";

  // A's ID changes and it moves to another connection: the next of each takes its place.
  const auto moved = gateways.Add("A", "GW9", TCSVersion::TCSV_BR, 9, 1);
  EXPECT_TRUE(moved.registered);
  EXPECT_EQ(moved.previous, 7u);
  EXPECT_EQ(gateways.locateByHandle(7)->SerialNumber(), "B");
  EXPECT_EQ(gateways.locateByHandle(9)->SerialNumber(), "A");
  EXPECT_EQ(gateways.LocateByGatewayID("GW1")->SerialNumber(), "B");
  EXPECT_EQ(gateways.LocateByGatewayID("GW9")->SerialNumber(), "A");

  // Every entry of a closed connection is unbound, and only those.
  gateways.Add("A", "GW9", TCSVersion::TCSV_BR, 7, 1);
  EXPECT_EQ(gateways.UnbindHandle(7), 2);
  EXPECT_EQ(gateways.locateBySerialNumber("A")->LinkHandle(), 0u);
  EXPECT_EQ(gateways.locateBySerialNumber("B")->LinkHandle(), 0u);
  EXPECT_EQ(gateways.locateBySerialNumber("C")->LinkHandle(), 8u);
  EXPECT_EQ(gateways.locateByHandle(7), nullptr);
  EXPECT_EQ(gateways.UnbindHandle(7), 0);

  // An entry unbound directly is not found under its old handle, and a later unbind of that handle
  // leaves its new binding alone.
  gateways.locateBySerialNumber("C")->SetLinkHandle(0);
  EXPECT_EQ(gateways.locateByHandle(8), nullptr);
  gateways.Add("C", "GW2", TCSVersion::TCSV_BR, 10, 1);
  EXPECT_EQ(gateways.UnbindHandle(8), 0);
  EXPECT_EQ(gateways.locateBySerialNumber("C")->LinkHandle(), 10u);
}

TEST(Gateways, PastTheBoundNewSerialsAreRefusedAndKnownOnesStillRebind) {
  TManualClock clock;
  TGateways gateways(clock);
  gateways.SetMaxCount(100);
  // Every entry bound, each on a connection of its own: nothing can make room.
  for (int i = 0; i < 2000; ++i) {
    const auto added = gateways.Add("SN-" + std::to_string(i), "GW", TCSVersion::TCSV_BR, 1000 + i, 1);
    EXPECT_EQ(added.registered, i < 100) << i;
  }
  EXPECT_EQ(gateways.Count(), 100);
  EXPECT_EQ(gateways.locateBySerialNumber("SN-100"), nullptr);
  const auto again = gateways.Add("SN-42", "GW", TCSVersion::TCSV_BR, 6, 1);
  EXPECT_TRUE(again.registered);
  EXPECT_EQ(again.previous, 1042u);
  EXPECT_EQ(gateways.UnbindHandle(1042), 0) << "moved to connection 6";
  EXPECT_EQ(gateways.UnbindHandle(6), 1);
}

// A stale entry with a gateway's ID (the gateway it replaced, or anyone who announced the ID
// first) never hides the live gateway: look-ups take the bound entry, the latest bound of several.
TEST(Gateways, ALookupByIDPrefersTheBoundEntry) {
  TManualClock clock;
  TGateways gateways(clock);
  struct TStep {
    const char* what;
    std::function<void()> act;
    const char* expected;  // serial number found for GW1 ("" none)
  };
  const TStep steps[] = {
      {"nothing registered", [] {}, ""},
      {"an outsider announces GW1 first", [&] { gateways.Add("OLD", "GW1", TCSVersion::TCSV_BR, 1, 1); }, "OLD"},
      {"its connection closes", [&] { gateways.UnbindHandle(1); }, "OLD"},
      {"the real gateway (new serial) announces GW1", [&] { gateways.Add("NEW", "GW1", TCSVersion::TCSV_BR, 2, 1); },
       "NEW"},
      {"a third entry with the ID, unbound", [&] {
         gateways.Add("SPARE", "GW1", TCSVersion::TCSV_BR, 3, 1);
         gateways.UnbindHandle(3);
       }, "NEW"},
      {"the old serial connects again: the latest binding", [&] { gateways.Add("OLD", "GW1", TCSVersion::TCSV_BR, 4, 1); },
       "OLD"},
      {"it goes again", [&] { gateways.UnbindHandle(4); }, "NEW"},
      {"the real gateway re-announces on its connection", [&] { gateways.Add("NEW", "GW1", TCSVersion::TCSV_BR, 2, 1); },
       "NEW"},
      {"an entry unbound directly is passed over", [&] { gateways.locateBySerialNumber("NEW")->SetLinkHandle(0); },
       "OLD"},
      {"every one unbound: the first registered", [&] { gateways.UnbindHandle(2); }, "OLD"},
      {"the real gateway moves to another ID", [&] { gateways.Add("NEW", "GW2", TCSVersion::TCSV_BR, 5, 1); }, "OLD"},
  };
  for (const auto& step : steps) {
    step.act();
    const auto found = gateways.LocateByGatewayID("GW1");
    EXPECT_EQ(found ? found->SerialNumber() : std::string(), step.expected) << step.what;
  }
  EXPECT_EQ(gateways.LocateByGatewayID("GW2")->SerialNumber(), "NEW");
}

// At the bound, a new serial takes the place of the oldest unbound entry, or, every entry being
// bound, of the oldest entry of the connection holding the most; only a registry whose every entry
// is bound, one per connection, refuses it. A peer announcing serial after serial cannot lock out a
// real gateway, and an evicted entry that had commands waiting says so.
TEST(Gateways, AtTheBoundTheOldestUnboundEntryMakesRoom) {
  test::TTempDir dir;
  TLogOptions options;
  options.folder = dir / "log";
  TServiceLogs logs(options);
  TManualClock clock;
  TGateways gateways(clock);
  gateways.SetMaxCount(100);
  // One connection announces 20,000 serials (about 600 KB of announcements) and stays.
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(gateways.Add("JUNK-" + std::to_string(i), "J", TCSVersion::TCSV_BR, 5, 1).registered) << i;
  }
  EXPECT_EQ(gateways.Count(), 100);
  EXPECT_EQ(gateways.locateBySerialNumber("JUNK-19899"), nullptr) << "the oldest went first";
  EXPECT_NE(gateways.locateBySerialNumber("JUNK-19900"), nullptr);
  // A real gateway is admitted while that connection is open, in place of its oldest entry.
  ASSERT_TRUE(gateways.Add("REAL", "GW1", TCSVersion::TCSV_BR, 6, 1).registered);
  EXPECT_EQ(gateways.locateBySerialNumber("JUNK-19900"), nullptr);
  EXPECT_EQ(gateways.LocateByGatewayID("GW1")->SerialNumber(), "REAL");
  EXPECT_EQ(gateways.Count(), 100);
  EXPECT_EQ(gateways.UnbindHandle(5), 99);
  // Unbound entries make room first, oldest first.
  ASSERT_TRUE(test::Add(*gateways.locateBySerialNumber("JUNK-19901"), "job", "{}", false));
  for (int i = 0; i < 98; ++i) {
    EXPECT_TRUE(gateways.Add("LIVE-" + std::to_string(i), "L", TCSVersion::TCSV_BR, 100 + i, 1).registered) << i;
  }
  EXPECT_EQ(gateways.locateBySerialNumber("JUNK-19901"), nullptr);
  EXPECT_NE(gateways.locateBySerialNumber("JUNK-19999"), nullptr);
  EXPECT_TRUE(gateways.Add("LATE", "GW9", TCSVersion::TCSV_BR, 300, 1).registered);
  EXPECT_EQ(gateways.locateBySerialNumber("JUNK-19999"), nullptr);
  EXPECT_EQ(gateways.Snapshot()->size(), 100u);
  // Now every entry is bound, one per connection: a new serial is refused, known ones still rebind.
  EXPECT_FALSE(gateways.Add("LATE2", "GW8", TCSVersion::TCSV_BR, 301, 1).registered);
  EXPECT_TRUE(gateways.Add("REAL", "GW1", TCSVersion::TCSV_BR, 9, 1).registered);
  EXPECT_EQ(gateways.Count(), 100);
  // Once a connection goes, its entry makes room again.
  gateways.UnbindHandle(100);
  EXPECT_TRUE(gateways.Add("LATE2", "GW8", TCSVersion::TCSV_BR, 301, 1).registered);
  EXPECT_EQ(gateways.locateBySerialNumber("LIVE-0"), nullptr);
  EXPECT_NE(gateways.locateBySerialNumber("LIVE-1"), nullptr);

  logs.FlushAll();
  const auto lines = ReadLogTexts(dir / "log" / "SYS.log");
  const auto has = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(has("移除未连接网关 SN[JUNK-19901] ID[J] 待发指令[1]"), 1) << "a lost command is always told";
  EXPECT_EQ(has("拒绝登记 SN[LATE2]"), 1);
  EXPECT_LE(has("移除未连接网关"), 3) << "evictions of idle entries: one line a minute";
}

// The refusals past the bound are written once a minute at most, each line counting the refusals
// since the one before (the first refusal gets its line at once), in every minute, not only the first.
TEST(Gateways, RefusalsPastTheBoundAreLoggedOnceAMinuteWithTheirCount) {
  TTempDir dir;
  TLogOptions options;
  options.folder = dir.Path();
  THSLog sys("SYS.log", true, options);
  TGlobalBinding<THSLog> binding(GLogSys, &sys);
  TManualClock clock;
  TGateways gateways(clock);
  gateways.SetMaxCount(1);
  ASSERT_TRUE(gateways.Add("SN-0", "GW", TCSVersion::TCSV_BR, 5, 1).registered);
  struct TStep {
    int second;        // since the first refusal
    const char* line;  // the refusal's line, or null for none
  };
  const TStep steps[] = {
      {0, "网关注册已达上限[1] - 拒绝登记 SN[SN-1] - 拒绝次数[1]"},
      {1, nullptr},
      {59, nullptr},
      {61, "网关注册已达上限[1] - 拒绝登记 SN[SN-4] - 拒绝次数[3]"},  // a minute after the last line
      {62, nullptr},
      {120, nullptr},
      {122, "网关注册已达上限[1] - 拒绝登记 SN[SN-7] - 拒绝次数[3]"},
      {900, "网关注册已达上限[1] - 拒绝登记 SN[SN-8] - 拒绝次数[1]"},  // after a quiet spell
  };
  std::size_t seen = 0;
  int second = 0;
  int serial = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.second);
    clock.Advance(std::chrono::seconds(s.second - second));
    second = s.second;
    EXPECT_FALSE(gateways.Add("SN-" + std::to_string(serial++), "GW", TCSVersion::TCSV_BR, 6, 1).registered);
    sys.Flush();
    const auto lines = ReadLogTexts(dir.Path() / "SYS.log");
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                         lines.end());
    seen = lines.size();
    if (s.line == nullptr) {
      EXPECT_THAT(added, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(added, ElementsAre(s.line));
    }
  }
}

}  // namespace
}  // namespace vantrel::test
