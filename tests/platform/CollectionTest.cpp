#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "service/tasks/Collection.h"
#include "tests/platform/TaskFixture.h"

namespace vantrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kGatewayClock = R"({"electricDeviceNum":"999999999999","command":"6619","way":0})";

std::string Reading(const std::string& sn) {
  return R"({"electricDeviceNum":")" + sn + R"(","command":"0811","road":"1100","dataNum":1})";
}

// The queued lines of one command code.
std::vector<std::string> Queued(const TCmdQueue& link, const std::string& code) {
  std::vector<std::string> out;
  for (const auto& line : link.CmdList()) {
    if (line.find(R"("command":")" + code + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

class CollectionTest : public TaskFixture {
 protected:
  void Pass() { fCollect.CollectData(); }

  TCollector fCollect{fCtx};
};

TEST_F(CollectionTest, AGatewayClockIsSetOncePerInterval) {
  AddGateway();
  Pass();
  EXPECT_THAT(Gateway()->CmdList(), ElementsAre(std::string("1=") + kGatewayClock));
  EXPECT_THAT(NewLogTexts("Business.log"),
              ElementsAre(std::string("[TaskThread/CollectData]更新时钟 - 压入队列成功 - 网关[0A1B2C] 编号[1] DATA[") +
                          kGatewayClock + "]"));
}

// Past the first pass: short of one clock-setting interval (180 min) nothing, just past it the next
// clock command, and so on; for a gateway and for a meter on its own link alike.
TEST_F(CollectionTest, ClocksAreSetOncePerIntervalPassAfterPass) {
  LoadStandardMeters();
  AddGateway();
  struct TLink {
    const char* name;
    std::function<TCmdQueue&()> queue;
    const char* code;
  };
  const TLink links[] = {
      {"gateway", [&]() -> TCmdQueue& { return *Gateway(); }, "6619"},
      {"meter on its own link", [&]() -> TCmdQueue& { return *Meter(k4GSN); }, "6614"},
  };
  struct TStep {
    std::chrono::seconds advance;
    std::size_t queued;
  };
  const TStep steps[] = {{seconds(0), 1},
                         {minutes(179) + seconds(54), 1},
                         {seconds(12), 2},
                         {minutes(179) + seconds(54), 2},
                         {seconds(12), 3}};
  for (const auto& s : steps) {
    Advance(s.advance);
    Pass();
    for (const auto& link : links) {
      EXPECT_EQ(Queued(link.queue(), link.code).size(), s.queued) << link.name;
    }
  }
  EXPECT_EQ(Gateway()->SyncClockTime(), Now());
  EXPECT_EQ(Meter(k4GSN)->SyncClockTime(), Now());
}

TEST_F(CollectionTest, AReconnectedGatewayHasItsClockSetAtTheNextPass) {
  AddGateway();
  Pass();
  ASSERT_EQ(Queued(*Gateway(), "6619").size(), 1u);
  Advance(minutes(1));
  Gateway()->SetLinkHandle(0);
  Pass();
  EXPECT_EQ(Queued(*Gateway(), "6619").size(), 1u) << "nothing for a gateway without connection";
  EXPECT_EQ(Gateway()->SyncClockTime(), 0.0);
  Advance(minutes(1));
  fGateways.Add("BR-1", kGateway, TCSVersion::TCSV_BR, 9, 1);
  Pass();
  EXPECT_EQ(Queued(*Gateway(), "6619").size(), 2u);
}

TEST_F(CollectionTest, NoClockForTheGatewayIDOfOwnLinks) {
  fGateways.Add("BR-4G", k4GGatewayID, TCSVersion::TCSV_BR, 8, 1);
  fGateways.Add("BR-4G-DOWN", k4GGatewayID, TCSVersion::TCSV_BR, 0, 1);
  fGateways.locateBySerialNumber("BR-4G-DOWN")->SetSyncClockTime(5.0);
  Pass();
  EXPECT_THAT(fGateways.locateBySerialNumber("BR-4G")->CmdList(), IsEmpty());
  EXPECT_EQ(fGateways.locateBySerialNumber("BR-4G-DOWN")->SyncClockTime(), 5.0);
}

TEST_F(CollectionTest, AMeterBehindAGatewayIsReadThroughItsGatewayWhenThatIsConnected) {
  struct TCase {
    const char* sn;
    const char* gateway;      // its gateway
    TLinkHandle handle;       // of the gateway; no gateway entry when null
    bool registered;
  };
  const TCase cases[] = {{"000000000001", "GWA", 11, true},
                         {"000000000002", "GWB", 0, true},
                         {"000000000003", "GWC", 0, false}};
  std::vector<TMeterRow> meters;
  for (const auto& c : cases) {
    meters.push_back({.SN = c.sn, .LinkType = 2, .GatewayID = c.gateway, .WayID = 1});
    if (c.registered) fGateways.Add(std::string("BR-") + c.gateway, c.gateway, TCSVersion::TCSV_BR, c.handle, 1);
  }
  LoadMeters(meters);
  Pass();
  // Ids: 1 for GWA's clock, 2 for the one reading.
  EXPECT_THAT(fGateways.LocateByGatewayID("GWA")->CmdList(),
              ElementsAre(std::string("1=") + kGatewayClock, "2=" + Reading("000000000001")));
  EXPECT_EQ(Meter("000000000001")->InsertTime(), Now());
  EXPECT_THAT(NewLogTexts("Business.log").back(),
              "[TaskThread/CollectData]定时抄表 - 压入队列成功 - 编号[2] DATA[" + Reading("000000000001") + "]");
  EXPECT_THAT(fGateways.LocateByGatewayID("GWB")->CmdList(), IsEmpty());
  EXPECT_EQ(Meter("000000000002")->InsertTime(), 0.0);
  EXPECT_EQ(Meter("000000000003")->InsertTime(), 0.0);
}

// A stale entry with the gateway's ID registered first: the reading goes to the live gateway.
TEST_F(CollectionTest, AStaleGatewayEntryDoesNotHideTheLiveOne) {
  fGateways.Add("BR-STALE", "GWS", TCSVersion::TCSV_BR, 0, 1);
  fGateways.Add("BR-LIVE", "GWS", TCSVersion::TCSV_BR, 12, 1);
  LoadMeters({{.SN = "000000000009", .LinkType = 2, .GatewayID = "GWS", .WayID = 1}});
  Pass();
  EXPECT_EQ(Queued(*fGateways.locateBySerialNumber("BR-LIVE"), "0811"), std::vector<std::string>{"2=" + Reading("000000000009")});
  EXPECT_THAT(fGateways.locateBySerialNumber("BR-STALE")->CmdList(), IsEmpty());
  EXPECT_EQ(Meter("000000000009")->InsertTime(), Now());
}

// A replaced gateway keeps its ID, and its old entry stays unbound until a restart. Over twelve
// hours of passes 200 ms apart, the live gateway gets one clock command per interval (180 min), its
// queue never holding more than that one, whichever of the two registered first; the stale entry's
// clock is due for when it comes back, and it is set then.
TEST_F(CollectionTest, AStaleEntryWithTheLiveGatewaysIDDoesNotMakeItsClockDueAtEveryPass) {
  for (const bool staleFirst : {true, false}) {
    SCOPED_TRACE(staleFirst ? "the stale entry registered first" : "the live gateway registered first");
    fGateways.Clear();
    const std::string stale = staleFirst ? "BR-OLD-A" : "BR-OLD-B",
                      live = staleFirst ? "BR-NEW-A" : "BR-NEW-B";
    fGateways.Add(staleFirst ? stale : live, "GWR", TCSVersion::TCSV_BR, staleFirst ? 0 : 21, 1);
    fGateways.Add(staleFirst ? live : stale, "GWR", TCSVersion::TCSV_BR, staleFirst ? 21 : 0, 1);
    const TGatewayItemPtr liveEntry = fGateways.locateBySerialNumber(live);
    const TGatewayItemPtr staleEntry = fGateways.locateBySerialNumber(stale);
    NewLogTexts("Business.log");

    std::vector<TDateTime> clockTimes;  // when a 6619 was queued on the live link
    std::size_t most = 0;
    for (int minute = 0; minute < 12 * 60; ++minute) {
      for (int pass = 0; pass < 5; ++pass) {
        Pass();
        most = std::max(most, liveEntry->CmdCount());
        // Dispatch sends what is queued and the gateway answers it.
        TCommandPtr command;
        TResultCode code{};
        while (liveEntry->CmdGet(command, code)) {
          EXPECT_EQ(command->code, "6619");
          clockTimes.push_back(Now());
          liveEntry->CmdFinish(*command, false, 0);
        }
        Advance(std::chrono::milliseconds(200));
      }
      Advance(seconds(59));
    }
    EXPECT_EQ(most, 1u) << "the live link's queue grew";
    ASSERT_EQ(clockTimes.size(), 4u) << "at 0, 180, 360 and 540 minutes";
    for (std::size_t i = 1; i < clockTimes.size(); ++i) {
      const double gap = (clockTimes[i] - clockTimes[i - 1]) * 24 * 60;
      EXPECT_GT(gap, 180.0);
      EXPECT_LT(gap, 181.0);
    }
    EXPECT_THAT(staleEntry->CmdList(), IsEmpty());
    EXPECT_EQ(staleEntry->SyncClockTime(), 0.0) << "due for when it is back";
    const auto lines = NewLogTexts("Business.log");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("压入队列失败") != std::string::npos; }),
              0);

    // The old gateway back on a connection gets its clock at the next pass; the live one waits.
    fGateways.Add(stale, "GWR", TCSVersion::TCSV_BR, 22, 1);
    Pass();
    EXPECT_EQ(Queued(*staleEntry, "6619").size(), 1u);
    EXPECT_THAT(liveEntry->CmdList(), IsEmpty());
  }
}

TEST_F(CollectionTest, AnUnansweredReadingIsAskedAgainAfterThirtyMinutesAndAnAnsweredOneAfterTheInterval) {
  LoadStandardMeters();
  AddGateway();
  struct TStep {
    const char* what;
    std::chrono::seconds advance;
    bool answered;  // the reading arrives just before the pass
    std::size_t requests;
  };
  const TStep steps[] = {
      {"first pass", seconds(0), false, 1},
      {"unanswered, before 30 min", minutes(29) + seconds(54), false, 1},
      {"unanswered, after 30 min", seconds(12), false, 2},
      {"answered", minutes(1), true, 2},
      {"before the reading interval (60 min)", minutes(59) + seconds(54), false, 2},
      {"after it", seconds(12), false, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Advance(s.advance);
    if (s.answered) {
      ASSERT_TRUE(fDevices->UpdateCollectData(kMeterSN, Now(), R"({"command":"0811"})"));
    }
    Pass();
    EXPECT_EQ(Queued(*Gateway(), "0811").size(), s.requests);
  }
}

TEST_F(CollectionTest, AMeterWithItsOwnLinkGetsClockAndReadingOnItsOwnQueue) {
  LoadStandardMeters();  // its gateway is not registered: the meter behind it gets nothing
  Pass();
  const std::string clock = R"({"electricDeviceNum":"981234567890","command":"6614","way":0})";
  EXPECT_THAT(Meter(k4GSN)->CmdList(), ElementsAre("1=" + clock, "2=" + Reading(k4GSN)));
  EXPECT_THAT(NewLogTexts("Business.log"),
              ElementsAre("[TaskThread/CollectData]更新时钟 - 压入队列成功 - 网关[981234567890] 路号[0] 编号[1] DATA[" +
                              clock + "]",
                          "[TaskThread/CollectData]定时抄表 - 压入队列成功 - 编号[2] DATA[" + Reading(k4GSN) + "]"));
  EXPECT_EQ(Meter(k4GSN)->SyncClockTime(), Now());
  EXPECT_EQ(Meter(kMeterSN)->InsertTime(), 0.0);

  Meter(k4GSN)->SetLinkHandle(0);
  Advance(minutes(200));
  Pass();
  EXPECT_EQ(Meter(k4GSN)->CmdCount(), 2u) << "nothing for a meter without connection";
}

TEST_F(CollectionTest, ACommandThatCannotBeQueuedIsLoggedAndTheClockWaitsAWholeInterval) {
  LoadStandardMeters();
  Meter(k4GSN)->SetLinkHandle(0);
  AddGateway();
  fBlankIds = true;
  Pass();
  EXPECT_THAT(NewLogTexts("Business.log"),
              ElementsAre(std::string("[TaskThread/CollectData]更新时钟 - 压入队列失败 - 网关[0A1B2C] 编号[ ] DATA[") +
                              kGatewayClock + "]",
                          "[TaskThread/CollectData]定时抄表 - 压入队列失败 - 编号[ ] DATA[" + Reading(kMeterSN) + "]"));
  EXPECT_EQ(Gateway()->SyncClockTime(), Now());

  // The refused reading is not asked again at every pass (a line each time), but a minute later.
  fBlankIds = false;
  Advance(seconds(59));
  Pass();
  EXPECT_THAT(Gateway()->CmdList(), IsEmpty());
  EXPECT_THAT(NewLogTexts("Business.log"), IsEmpty());
  Advance(seconds(2));
  Pass();
  EXPECT_THAT(Gateway()->CmdList(), ElementsAre("1=" + Reading(kMeterSN)));
}

}  // namespace
}  // namespace vantrel::test
