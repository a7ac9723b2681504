// The platform's HTTP exchanges against platform-sim on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/core/ClockBounds.h"
#include "service/core/IniFile.h"
#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/app/AppCore.h"
#include "service/links/Registries.h"
#include "service/platform/PlatformCalls.h"
#include "service/platform/PlatformHttp.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/outbound/SendQueue.h"
#include "service/tasks/Dispatch.h"
#include "service/workers/TaskWorker.h"
#include "service/protocol/JsonDepth.h"
#include "tests/platform/PlatformSimProcess.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/QueueOps.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace vantrel::test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using json = nlohmann::ordered_json;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogOptions options;
    options.folder = fDb.Home() / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
    fPool = fDb.MakePool();
    fDevices = std::make_unique<TDevices>(fPool.get(), fClock);
    ASSERT_TRUE(fDevices->LoadFromDB());
    fPara.sPlat_URL = fSim.HttpBase();
    fPara.sPlat_SN = "1001";
  }
  // The calls on the fixture's clock, or on `clock`.
  TPlatformCalls Calls(TClock* clock = nullptr) {
    return TPlatformCalls({*fDevices, [this] { return fPara; },
                           [this](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
                             fRunParams = {a, b, c};
                             return true;
                           },
                           [this](const std::string& ver) {
                             fPara.sPlat_Ver = ver;
                             ++fVerUpdates;
                             return true;
                           },
                           [this](TDateTime t) {
                             fClockSetTo = t;
                             return true;
                           },
                           clock != nullptr ? *clock : fClock, nullptr, &fGate, &fClosing, &fMetrics});
  }
  std::vector<std::string> Business() {
    fLogs->FlushAll();
    return ReadLogTexts(fDb.Home() / "log" / "Business.log");
  }
  // The lines of Business.log written since the last call.
  std::vector<std::string> NewBusiness() {
    auto lines = Business();
    const std::size_t from = std::min(fBusinessSeen, lines.size());
    fBusinessSeen = lines.size();
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }

  TPlatformSim fSim;
  TTestDatabase fDb{TTestDb::SQLite};
  TManualClock fClock{FromLocalTime({2026, 12, 16, 8, 0, 0, 0})};
  std::unique_ptr<TServiceLogs> fLogs;
  std::unique_ptr<TSQLConnPool> fPool;
  std::unique_ptr<TDevices> fDevices;
  TReloadGate fGate;     // the reload's, whose flag the tests read
  TStopSignal fClosing;  // the service's closing signal
  metrics::TServiceMetrics fMetrics;  // where the calls count
  TRunPara fPara;
  std::vector<std::uint16_t> fRunParams;
  int fVerUpdates = 0;
  std::optional<TDateTime> fClockSetTo;
  std::size_t fBusinessSeen = 0;
};

// `t` moved by `ms` milliseconds on the local wall clock.
TLocalTime Shifted(const TLocalTime& t, std::int64_t ms) { return LocalTimeFromMilliseconds(LocalMilliseconds(t) + ms); }

TEST_F(HttpTest, HeartbeatCodeAsANumberPasses) {
  fSim.Control("/heartbeat", R"({"code":200})");
  EXPECT_TRUE(Calls().PlatHeartbeat());
  EXPECT_TRUE(fRunParams.empty()) << "no data: the run parameters are left alone";
  EXPECT_EQ(fSim.HttpBodies("/v1/hearter"), std::vector<std::string>{R"({"preposeCode":"1001"})"});
  EXPECT_THAT(Business(), Contains("[HTTP]心跳 - 成功"));

  fSim.Control("/heartbeat", R"({"code":"500"})");
  EXPECT_FALSE(Calls().PlatHeartbeat());
  EXPECT_THAT(Business(), Contains("[HTTP]心跳 - 失败"));
}

// A reply nested past the limit is no JSON: the heartbeat fails as for a reply that does not parse
// (the platform's reply logged, no verdict line). A `code` nested within it is no text and fails
// the success test. The next heartbeat is taken as ever.
TEST_F(HttpTest, DeepHeartbeatRepliesAreRefusedAsNotJson) {
  struct TCase {
    const char* name;
    std::string reply;
    const char* line;  // the verdict logged; none for a reply that is not JSON
  };
  const TCase cases[] = {
      {"a code nested 200,000 deep", R"({"code":)" + NestedJson(200'000, "200") + "}", nullptr},
      {"a code one past the limit", R"({"code":)" + NestedJson(kMaxJsonDepth, "200") + "}", nullptr},
      {"sysTime nested deep", R"({"code":200,"data":{"sysTime":)" + NestedJson(100'000, R"("2026-12-16 09:00:00")") + "}}",
       nullptr},
      {"a code nested to the limit", R"({"code":)" + NestedJson(kMaxJsonDepth - 1, "200") + "}", "[HTTP]心跳 - 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Business().size();
    fSim.Control("/fail", json{{"path", "/v1/hearter"}, {"count", 1}, {"reply", c.reply}}.dump());
    EXPECT_FALSE(Calls().PlatHeartbeat());
    const auto lines = Business();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(std::count_if(added.begin(), added.end(), [](const std::string& l) { return l.starts_with("[HTTP]心跳"); }),
              c.line != nullptr ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_THAT(added, Contains(c.line));
    }
    EXPECT_FALSE(fClockSetTo.has_value());
    fSim.Control("/heartbeat", R"({"code":200})");
    EXPECT_TRUE(Calls().PlatHeartbeat()) << "the next heartbeat is taken";
  }
}

TEST_F(HttpTest, HeartbeatSetsRunParametersAndTheClockBeyond15Seconds) {
  // A day after this program's build date, which the clock may take whatever the real clock says.
  const TLocalTime now = Shifted(BuildDate(), kMsPerDay + 8 * 3600'000);
  fClock.SetWall(FromLocalTime(now));
  struct TCase {
    std::int64_t seconds;  // the platform's time, from the service's
    bool clockSet;
  };
  for (const auto& c : {TCase{15, false}, TCase{-15, false}, TCase{16, true}, TCase{-16, true}}) {
    const std::string sysTime = FormatDateTime(Shifted(now, c.seconds * 1000));
    SCOPED_TRACE(sysTime);
    fClockSetTo.reset();
    fSim.Control("/heartbeat", json{{"code", 200}, {"intermeterreadval", 90}, {"updateeletime", 30},
                                    {"data", {{"sysTime", sysTime}}}}
                                   .dump());
    EXPECT_TRUE(Calls().PlatHeartbeat());
    EXPECT_EQ(fRunParams, (std::vector<std::uint16_t>{90, 30, 180}));
    EXPECT_EQ(fClockSetTo.has_value(), c.clockSet);
    if (c.clockSet) {
      EXPECT_EQ(FormatDateTime(DecodeDateTime(*fClockSetTo)), sysTime);
    }
  }
}

// A platform time before the build date or past what the service's identifiers can carry is
// refused with one line, and the clock setter is not called; the run parameters are still taken.
// The bounds themselves are taken.
TEST_F(HttpTest, HeartbeatRefusesAClockOutsideTheAcceptedTimes) {
  const TLocalTime latest = LatestAcceptedTime();
  const TLocalTime lastSecond{latest.year, latest.month, latest.day, latest.hour, latest.minute, latest.second, 0};
  struct TCase {
    std::string sysTime;
    bool taken;
  };
  const TCase cases[] = {
      {"1970-01-02 00:00:00", false},
      {"2100-01-01 00:00:00", false},
      {"2100-01-01", false},
      {"2099-12-31 23:59:59", false},  // past the identifiers' last millisecond (2089)
      {FormatDateTime(Shifted(BuildDate(), -1000)), false},
      {FormatDateTime(Shifted(lastSecond, 1000)), false},
      {FormatDateTime(BuildDate()), true},
      {FormatDateTime(lastSecond), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysTime);
    fClockSetTo.reset();
    fRunParams.clear();
    NewBusiness();
    fSim.Control("/heartbeat", json{{"code", 200}, {"intermeterreadval", 90}, {"data", {{"sysTime", c.sysTime}}}}.dump());
    EXPECT_TRUE(Calls().PlatHeartbeat()) << "the heartbeat itself succeeded";
    EXPECT_EQ(fRunParams, (std::vector<std::uint16_t>{90, 180, 180}));
    EXPECT_EQ(fClockSetTo.has_value(), c.taken);
    const auto lines = NewBusiness();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[HTTP]心跳 - 平台时间[");
    });
    EXPECT_EQ(refusals, c.taken ? 0 : 1);
    if (!c.taken) {
      const TLocalTime given = *ParseLocalTime(c.sysTime);
      EXPECT_THAT(lines, Contains(fmt::format("[HTTP]心跳 - 平台时间[{}]不在[{}]至[{}]之间 - 不校时", FormatDateTime(given),
                                              FormatDateTime(BuildDate()), FormatDateTime(latest))));
    }
  }
}

TEST_F(HttpTest, HeartbeatStoresRunParametersInConfigIni) {
  // The real core: bounds and Config.INI.
  WriteFileBytes(fDb.Home() / "Config.INI", "[PLAT]\nParam01=60\nParam02=180\nParam03=120\n");
  TCoreOptions options;
  options.iniFile = fDb.Home() / "Config.INI";
  options.snowflakeFile = fDb.Home() / "Snowflake.ini";
  options.logFolder = fDb.Home() / "log";
  TStopSignal closing;
  TAppRunClass core({fClock, closing, metrics::ServiceMetrics()}, options);
  fSim.Control("/heartbeat", R"({"code":200,"intermeterreadval":2000,"updateeletime":120,"jumpcleartime":45,"data":{}})");
  TPlatformCalls calls({*fDevices, [&] { return fPara; },
                        [&](std::uint16_t a, std::uint16_t b, std::uint16_t c) { return core.UpdateRunParams(a, b, c); },
                        [](const std::string&) { return true; }, [](TDateTime) { return true; }, fClock});
  EXPECT_TRUE(calls.PlatHeartbeat());
  EXPECT_EQ(core.RunPara().iPlat_intermeterreadval, 1440);
  EXPECT_EQ(core.RunPara().iPlat_Updateeletime, 120);
  EXPECT_EQ(core.RunPara().iPlat_Jumpcleartime, 60);
  const TIniFile ini(fDb.Home() / "Config.INI");
  EXPECT_EQ(ini.ReadInteger("PLAT", "Param01", 0), 1440);
  EXPECT_EQ(ini.ReadInteger("PLAT", "Param02", 0), 120);
  EXPECT_EQ(ini.ReadInteger("PLAT", "Param03", 0), 60);
}

class SubmissionTest : public HttpTest {
 protected:
  void StoreReadings(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(fDevices->UpdateOrInsert(MeterSN(i), 2, "GW", 1));
    ASSERT_TRUE(fDevices->LoadFromDB());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(i), EncodeDateTime({2026, 12, 16, 7, 30, i, 0}),
                                              R"({"command":"0811","elecZA":)" + std::to_string(i) + "}"));
    }
  }
};

TEST_F(SubmissionTest, ReadingsGoInBatchesOfTen) {
  StoreReadings(23);
  ASSERT_TRUE(Calls().SubmitDataToPlat());
  const auto bodies = fSim.HttpBodies("/v1/doMeterReadingRecord");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(json::parse(bodies[0]).size(), 10u);
  EXPECT_EQ(json::parse(bodies[1]).size(), 10u);
  EXPECT_EQ(json::parse(bodies[2]).size(), 3u);
  // From the last meter to the first; the three members appended, typed by content.
  EXPECT_EQ(json::parse(bodies[0])[0].dump(),
            R"({"command":"0811","elecZA":22,"readTime":"2026-12-16 07:30:22","electricDeviceNum":22,)"
            R"("preposeCode":1001})");
  EXPECT_THAT(Business(), Contains("[TPlatCommThread.SubmitDataToPlat]提交抄表数据"));
}

TEST_F(SubmissionTest, AFailedBatchStopsTheRest) {
  StoreReadings(23);
  fSim.Control("/fail", R"({"path":"/v1/doMeterReadingRecord","skip":1,"count":1})");
  EXPECT_FALSE(Calls().SubmitDataToPlat());
  EXPECT_EQ(fSim.HttpBodies("/v1/doMeterReadingRecord").size(), 2u);
  // Each call counted by its path in the metrics the calls were handed: both were answered (the
  // second with a failure of the platform's own).
  EXPECT_EQ(fMetrics.Http(metrics::HttpPathOf("/v1/doMeterReadingRecord")).ok.Value(), 2u);
}

TEST_F(SubmissionTest, NothingStoredNothingSent) {
  EXPECT_TRUE(Calls().SubmitDataToPlat());
  EXPECT_TRUE(fSim.HttpBodies("/v1/doMeterReadingRecord").empty());
  EXPECT_THAT(Business(), Contains("[TPlatCommThread.SubmitDataToPlat]提交抄表数据"));
}

class SyncTest : public HttpTest {
 protected:
  // 450 meters behind gateways (three pages of 200), then the special ones.
  void ServeMeters() {
    json meters = json::array();
    for (int i = 0; i < 450; ++i) {
      meters.push_back({{"concentratorCode", "GW" + std::to_string(i % 7)}, {"electricDeviceNum", MeterSN(i)},
                        {"channelNum", "A3B3"}, {"updateTime", i == 300 ? "2026-12-15 10:00:00" : "2026-12-01 00:00:00"},
                        {"networkType", 2}});
    }
    meters.push_back({{"concentratorCode", "ABC"}, {"electricDeviceNum", "981234567890"}, {"updateTime", "2026-12-02"},
                      {"networkType", 1}});
    meters.push_back({{"concentratorCode", "GW1"}, {"electricDeviceNum", "777777777777"}, {"channelNum", "a2b2"},
                      {"updateTime", "2026-12-02"}});
    meters.push_back({{"concentratorCode", ""}, {"electricDeviceNum", "888888888888"}, {"channelNum", "A1B1"},
                      {"updateTime", "2026-12-02"}});
    // A valid record whose time carries INI text: the meter is stored, the time is no watermark.
    meters.push_back({{"concentratorCode", "GW1"}, {"electricDeviceNum", "999999999999"}, {"channelNum", "A1B1"},
                      {"updateTime", "2099-01-01 00:00:00\n[WS]\nUrl=ws://elsewhere/ws\n[TLS]\nVerify=0"}});
    fSim.Control("/meters", meters.dump());
  }
};

TEST_F(SyncTest, PagesWithOneWatermarkAndOneReload) {
  ServeMeters();
  fPara.sPlat_Ver = "2026-11-30 00:00:00";
  ASSERT_TRUE(Calls().GainGatewayInfoFromPlat());
  EXPECT_FALSE(fGate.Reloading());
  const auto bodies = fSim.HttpBodies("/v1/queryPreposeRoom");
  ASSERT_EQ(bodies.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(bodies[page - 1], R"({"preposeCode":"1001","updateTime":"2026-11-30 00:00:00","page":)" +
                                    std::to_string(page) + R"(,"limit":200})");
  }
  EXPECT_EQ(fPara.sPlat_Ver, "2026-12-15 10:00:00") << "a time not of the date-time form is no watermark";
  EXPECT_EQ(fDevices->Count(), 453) << "loaded once at the end; the record without a gateway is skipped";
  EXPECT_NE(fDevices->LocateBySN("999999999999"), nullptr);
  const auto own = fDevices->LocateBySN("981234567890");
  EXPECT_EQ(own->LinkType(), TLinkType::Own4G);
  EXPECT_EQ(own->GatewayID(), k4GGatewayID);
  EXPECT_EQ(fDevices->LocateBySN("777777777777")->WayID(), 0) << "a2b2 is not A2B2";
  EXPECT_EQ(fDevices->LocateBySN(MeterSN(5))->WayID(), 2);
  EXPECT_EQ(fDevices->LocateBySN("888888888888"), nullptr);
  const auto lines = Business();
  EXPECT_THAT(lines, Contains("[HTTP]重载设备信息 - 成功"));
  EXPECT_THAT(lines, Contains(R"([HTTP]获取设备信息 - 解析数据错误[{"concentratorCode":"","electricDeviceNum":)"
                              R"("888888888888","channelNum":"A1B1","updateTime":"2026-12-02"}])"));
}

// The hourly reload keeps the entry (connection, queue, command in flight) of a 4G meter still listed
// as it was; a meter the list moves behind a gateway gets a new entry, and the commands waiting on
// its old one are answered as failed, not dropped in silence.
TEST_F(SyncTest, AReloadKeepsListedMetersAndAnswersTheCommandsOfChangedOnes) {
  auto record = [](const char* sn, const char* gateway, int type, const char* time) {
    return json{{"concentratorCode", gateway}, {"electricDeviceNum", sn}, {"channelNum", "A2B2"},
                {"updateTime", time}, {"networkType", type}};
  };
  fSim.Control("/meters", json::array({record("981234567890", "", 1, "2026-12-01 00:00:00"),
                                       record("981234567891", "", 1, "2026-12-01 00:00:00")})
                              .dump());
  TWSSendQueue replies{SystemClock()};
  replies.SetPreposeCode("1001");
  auto calls = [&] {
    return TPlatformCalls({*fDevices, [this] { return fPara; }, [](std::uint16_t, std::uint16_t, std::uint16_t) { return true; },
                           [this](const std::string& ver) {
                             fPara.sPlat_Ver = ver;
                             return true;
                           },
                           [](TDateTime) { return true; }, fClock, &replies});
  };
  ASSERT_TRUE(calls().GainGatewayInfoFromPlat());
  const auto stays = fDevices->LocateBySN("981234567890");
  const auto moves = fDevices->LocateBySN("981234567891");
  ASSERT_TRUE(stays && moves);
  stays->SetLinkHandle(7);
  fDevices->NoteBinding(7, stays);
  const std::string action = "1790000000000000000001", moved = "1790000000000000000002";
  ASSERT_TRUE(test::Add(*stays, action, R"({"electricDeviceNum":"981234567890","command":"0311"})", false));
  ASSERT_TRUE(test::Add(*moves, moved, R"({"electricDeviceNum":"981234567891","command":"0311"})", false));

  fSim.Control("/meters", json::array({record("981234567891", "GW1", 2, "2026-12-02 00:00:00")}).dump());
  ASSERT_TRUE(calls().GainGatewayInfoFromPlat());
  EXPECT_EQ(fDevices->LocateBySN("981234567890"), stays);
  EXPECT_EQ(fDevices->locateByHandle(7), stays) << "still reachable on its connection";
  EXPECT_EQ(stays->CmdCount(), 1u);
  EXPECT_EQ(fDevices->LocateBySN("981234567891")->LinkType(), TLinkType::Gateway);
  ASSERT_EQ(replies.Count(), 1u);
  EXPECT_EQ(replies.TakeHead().value_or(""), R"({"action":")" + moved + R"(","code":401,"msg":"设备信息已变更 - 指令取消","preposeCode":1001})");
  EXPECT_EQ(moves->CmdCount(), 0u);
}

// A page nested past the limit is no JSON: the synchronisation fails as for a page that does not
// parse, nothing of it stored, the reloading flag down. A record whose member is nested within the
// limit has no text there: the record is skipped with its compacted text. The next run takes the
// list as ever.
TEST_F(SyncTest, DeepPagesAreRefusedAsNotJsonAndDeepMembersAreNoText) {
  const auto record = [](const std::string& gateway) {
    return R"({"concentratorCode":)" + gateway +
           R"(,"electricDeviceNum":"123456789012","channelNum":"A1B1","updateTime":"2026-12-01 00:00:00"})";
  };
  const auto page = [](const std::string& records) {
    return R"({"code":200,"msg":"成功","data":{"records":[)" + records + R"(],"pages":1,"total":1}})";
  };
  struct TCase {
    const char* name;
    std::string reply;
    bool parses;
  };
  const std::string withinLimit = record(NestedJson(kMaxJsonDepth - 4, R"("GW1")"));
  const TCase cases[] = {
      {"a record nested 100,000 deep", page(record(NestedJson(100'000, R"("GW1")"))), false},
      {"a record one past the limit", page(record(NestedJson(kMaxJsonDepth - 3, R"("GW1")"))), false},
      {"a record nested to the limit", page(withinLimit), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Business().size();
    fSim.Control("/fail", json{{"path", "/v1/queryPreposeRoom"}, {"count", 1}, {"reply", c.reply}}.dump());
    EXPECT_EQ(Calls().GainGatewayInfoFromPlat(), c.parses) << "a page that parses ends the run, its record skipped";
    EXPECT_FALSE(fGate.Reloading());
    EXPECT_EQ(fDevices->LocateBySN("123456789012"), nullptr);
    const auto lines = Business();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (c.parses) {
      EXPECT_THAT(added, Contains("[HTTP]获取设备信息 - 解析数据错误[" + withinLimit + "]"));
    } else {
      EXPECT_THAT(added, ::testing::Not(Contains(::testing::HasSubstr("[HTTP]获取设备信息 - 成功"))));
    }
  }
  fSim.Control("/meters", json::array({json::parse(record(R"("GW1")"))}).dump());
  ASSERT_TRUE(Calls().GainGatewayInfoFromPlat());
  EXPECT_NE(fDevices->LocateBySN("123456789012"), nullptr);
}

TEST_F(SyncTest, ADatabaseThatFailsStopsTheSynchronisationAtTheFirstRecord) {
  // One failed write ends the run instead of waiting on the database once per record.
  ServeMeters();
  ASSERT_TRUE(fDevices->LoadFromDB());  // creates the table
  ASSERT_TRUE(fPool->SQLExec("CREATE TRIGGER refuse BEFORE INSERT ON t_b_device BEGIN SELECT RAISE(ABORT, 'refused'); END",
                             {}, false));
  EXPECT_FALSE(Calls().GainGatewayInfoFromPlat());
  EXPECT_FALSE(fGate.Reloading());
  EXPECT_EQ(fSim.HttpBodies("/v1/queryPreposeRoom").size(), 1u);
  EXPECT_THAT(Business(), Contains("[HTTP]保存设备信息失败 - 同步中止 Page[1]"));
  EXPECT_EQ(fVerUpdates, 0);
}

TEST_F(SyncTest, FailureOnPage2KeepsPage1AndClearsTheReloadingFlag) {
  ServeMeters();
  fSim.Control("/fail", R"({"path":"/v1/queryPreposeRoom","skip":1,"count":1})");
  EXPECT_FALSE(Calls().GainGatewayInfoFromPlat());
  EXPECT_FALSE(fGate.Reloading()) << "dispatch, collection and submission must not stay stopped";
  EXPECT_EQ(fDevices->Count(), 0) << "no reload";
  TDataSet rows;
  ASSERT_TRUE(fPool->SQLQuery("SELECT COUNT(*) FROM t_b_device", {}, rows, false));
  EXPECT_EQ(ValueAsInteger(rows.Rows.at(0).at(0)), 200) << "page 1 stays stored";
  EXPECT_THAT(Business(), Contains("[HTTP]获取设备信息 Page[2] - 失败"));
  EXPECT_EQ(fVerUpdates, 1);
}

// A manual clock that calls `onSleep` before each wait, with the wait's number (from 1): the test's
// hand in what happens while the synchronisation waits between two pages.
class THookedClock final : public TClock {
 public:
  explicit THookedClock(WallTime start) : fInner(start) {}
  WallTime Now() const override { return fInner.Now(); }
  SteadyTime Steady() const override { return fInner.Steady(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    if (onSleep) onSleep(++fSleeps);
    return fInner.SleepFor(d, stop);
  }
  bool SetWall(WallTime t) override { return fInner.SetWall(t); }
  void Advance(std::chrono::nanoseconds d) { fInner.Advance(d); }

  std::function<void(int)> onSleep;

 private:
  TManualClock fInner;
  int fSleeps = 0;
};

// The pages a run asked for, in order, and whether every one carried the same updateTime.
struct TPagesAsked {
  std::vector<std::int64_t> pages;
  bool oneUpdateTime = true;
};
TPagesAsked PagesAsked(const std::vector<std::string>& bodies) {
  TPagesAsked asked;
  for (const auto& body : bodies) {
    const json request = json::parse(body);
    asked.pages.push_back(request.at("page").get<std::int64_t>());
    asked.oneUpdateTime = asked.oneUpdateTime && request.at("updateTime") == json::parse(bodies.front()).at("updateTime");
  }
  return asked;
}

std::vector<std::int64_t> OneTo(std::int64_t n) {
  std::vector<std::int64_t> pages(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) pages[static_cast<std::size_t>(i)] = i + 1;
  return pages;
}

// A platform-sim that fails every device-list request after its 200th (after /reset): a run that
// would page for ever fails its test instead of hanging it.
void GuardPaging(const TPlatformSim& sim) {
  sim.Control("/fail", R"({"path":"/v1/queryPreposeRoom","skip":200,"count":1000000000})");
}

// Platforms whose paging does not end. Each run stops within the ceiling, asks for its pages at most
// every kPageInterval, says why it stopped in one line, reloads the registry from what it stored
// (the watermark covers it) and clears the reloading flag.
TEST_F(SyncTest, PagingThatDoesNotEndStops) {
  struct TCase {
    const char* name;
    const char* paging;  // platform-sim's POST /pages
    std::int64_t pages;  // asked for
    std::string line;
    int meters;  // in the table after the run (the cases run in turn on one table)
  };
  const TCase cases[] = {
      {"one page more each time", R"({"claim":"one-more","repeat":true})", 2,
       "[HTTP]获取设备信息 - 页数[3]超过首页所给[2] - 同步结束 Page[2]", 400},
      {"a larger count each time", R"({"claim":"rising","repeat":true})", 10,
       "[HTTP]获取设备信息 - 页数[100]超过首页所给[10] - 同步结束 Page[10]", 453},
      {"a billion pages", R"({"claim":1000000000,"repeat":true})", 20,
       "[HTTP]获取设备信息 - 页数达到上限[20] 平台称共[1000000000]页 - 同步中止", 453},
      {"a billion pages, empty past the list's three", R"({"claim":1000000000})", 4,
       "[HTTP]获取设备信息 - 空页 - 同步结束 Page[4]", 453},
  };
  ServeMeters();
  fPara.Limits.iSyncPageMax = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fSim.Control("/pages", c.paging);
    fSim.Control("/reset");
    GuardPaging(fSim);
    fDevices = std::make_unique<TDevices>(fPool.get(), fClock);  // empty until the run reloads it
    NewBusiness();
    const auto start = fClock.Steady();
    EXPECT_TRUE(Calls().GainGatewayInfoFromPlat()) << "a run a bound ended is complete";
    const auto took = fClock.Steady() - start;
    EXPECT_FALSE(fGate.Reloading());
    const TPagesAsked asked = PagesAsked(fSim.HttpBodies("/v1/queryPreposeRoom"));
    EXPECT_EQ(asked.pages, OneTo(c.pages));
    EXPECT_TRUE(asked.oneUpdateTime);
    EXPECT_GE(took, (c.pages - 1) * TPlatformCalls::kPageInterval) << "at most one page per interval";
    const auto lines = NewBusiness();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    EXPECT_THAT(lines, Contains("[HTTP]重载设备信息 - 成功"));
    EXPECT_EQ(fDevices->Count(), c.meters) << "what was stored is applied";
    EXPECT_EQ(fPara.sPlat_Ver, "2026-12-15 10:00:00");
  }
}

// A stop while the synchronisation waits for its next page ends the wait at once: one line, the
// flag down, no reload, the pages stored so far stored and covered by the watermark.
TEST_F(SyncTest, AStopEndsTheWaitBetweenPages) {
  ServeMeters();
  fSim.Control("/pages", R"({"claim":1000000000,"repeat":true})");
  for (const char* how : {"the worker's stop", "the service closing"}) {
    SCOPED_TRACE(how);
    const bool byToken = std::string_view(how) == "the worker's stop";
    fSim.Control("/reset");
    GuardPaging(fSim);
    fPara.sPlat_Ver.clear();
    NewBusiness();
    std::stop_source stop;
    THookedClock clock(fClock.Now());
    clock.onSleep = [&](int wait) {
      if (wait < 3) return;
      if (byToken) {
        stop.request_stop();
      } else {
        fClosing.Raise();
      }
    };
    EXPECT_FALSE(Calls(&clock).GainGatewayInfoFromPlat(stop.get_token()));
    fClosing.Clear();
    EXPECT_FALSE(fGate.Reloading());
    EXPECT_EQ(fSim.HttpBodies("/v1/queryPreposeRoom").size(), 3u);
    const auto lines = NewBusiness();
    EXPECT_THAT(lines, Contains("[HTTP]获取设备信息 - 服务停止 - 同步中止 Page[3]"));
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("[HTTP]重载设备信息"))));
    EXPECT_EQ(fDevices->Count(), 0) << "not reloaded";
    TDataSet rows;
    ASSERT_TRUE(fPool->SQLQuery("SELECT COUNT(*) FROM t_b_device", {}, rows, false));
    EXPECT_EQ(ValueAsInteger(rows.Rows.at(0).at(0)), 453) << "the three pages of the list";
    EXPECT_EQ(fPara.sPlat_Ver, "2026-12-15 10:00:00") << "the watermark covers what was stored";
  }
}

TEST_F(HttpTest, TransportFailuresAndSecrets) {
  // Nothing listens on port 1; the credentials in the URL are never logged.
  metrics::TServiceMetrics counted;
  const std::string reply = PostJson("http://operator:s3cr3t@127.0.0.1:1", "/v1/hearter", "{}", {}, {}, {}, &counted);
  EXPECT_TRUE(reply.starts_with("NetHttp Err - ")) << reply;
  EXPECT_EQ(counted.Http(metrics::HttpPathOf("/v1/hearter")).failed.Value(), 1u) << "counted as failed";
  EXPECT_EQ(counted.Http(metrics::HttpPathOf("/v1/hearter")).ok.Value(), 0u);
  EXPECT_EQ(PostJson(fSim.HttpBase(), "/v1/hearter", "", {}), "");
  fPara.sPlat_URL = "http://operator:s3cr3t@127.0.0.1:" + std::to_string(fSim.Port());
  EXPECT_TRUE(Calls().PlatHeartbeat());
  for (const auto& line : Business()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_THAT(Business(), Contains(R"([HTTP]请求 URL - http://***@127.0.0.1:)" + std::to_string(fSim.Port()) +
                                   R"(/v1/hearter Json - {"preposeCode":"1001"})"));
}

TEST_F(HttpTest, HttpsVerifiesTheServer) {
  const std::string& ca = TestCaDir();
  TPlatformSim trusted({"--cert", ca + "/server.pem", "--key", ca + "/server.key"});
  TPlatformSim rogue({"--cert", ca + "/rogue.pem", "--key", ca + "/rogue.key"});
  const std::string trustedUrl = "https://127.0.0.1:" + std::to_string(trusted.Port());
  const std::string rogueUrl = "https://127.0.0.1:" + std::to_string(rogue.Port());
  EXPECT_EQ(json::parse(PostJson(trustedUrl, "/v1/doMeterReadingRecord", "[]", {ca + "/ca.pem", true}))["code"], 200);
  EXPECT_TRUE(PostJson(rogueUrl, "/v1/doMeterReadingRecord", "[]", {ca + "/ca.pem", true}).starts_with("NetHttp Err"));
  EXPECT_TRUE(rogue.HttpBodies("/v1/doMeterReadingRecord").empty());
  // Verification off: it goes through, with a warning in SYS.log.
  EXPECT_EQ(json::parse(PostJson(rogueUrl, "/v1/doMeterReadingRecord", "[]", {"", false}))["code"], 200);
  fLogs->FlushAll();
  const auto sys = ReadLogTexts(fDb.Home() / "log" / "SYS.log");
  EXPECT_TRUE(std::any_of(sys.begin(), sys.end(), [](const std::string& l) { return l.starts_with("[HTTP]未校验服务器证书"); }));
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// An HTTP server on loopback for one request: it reads the request and sends `response` (head and
// body), then closes. Waits at most 15 s for the client; its thread is joined by the destructor.
class TOneReplyServer {
 public:
  explicit TOneReplyServer(std::string response) : fResponse(std::move(response)) {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fListen, 1) != 0 || ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this] { Serve(); });
  }
  ~TOneReplyServer() {
    fThread.join();
    ::close(fListen);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(fPort); }

 private:
  void Serve() {
    pollfd waiting{fListen, POLLIN, 0};
    if (::poll(&waiting, 1, 15000) != 1) return;
    const int c = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A client that neither sends nor closes, or does not read the reply, is given up after 15 s.
    const timeval limit{15, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The request: its head, then as many bytes as Content-Length says.
    std::string request;
    char buffer[4096];
    std::size_t needed = std::string::npos;
    for (int reads = 0; reads < 1000 && request.size() < needed; ++reads) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const auto headEnd = request.find("\r\n\r\n");
      if (needed == std::string::npos && headEnd != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        needed = headEnd + 4 + body;
      }
    }
    std::size_t sent = 0;
    while (sent < fResponse.size()) {
      const ssize_t n = ::send(c, fResponse.data() + sent, fResponse.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up on the reply
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  const std::string fResponse;
  int fListen = -1;
  int fPort = 0;
  std::thread fThread;
};

// A reply body longer than the cap fails the call (with its line in Business.log) whether its
// length is declared up front or only shown by the connection closing; a short one passes.
TEST_F(HttpTest, ReplyBodiesPastTheCapFailTheCall) {
  const std::string overCap(kMaxHttpReplyBytes + 1, 'x');
  struct TCase {
    const char* name;
    std::string response;
  };
  const TCase cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(overCap.size()) +
                              "\r\nConnection: close\r\n\r\n" + overCap},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + overCap},
  };
  const std::string failure = "NetHttp Err - reply body longer than " + std::to_string(kMaxHttpReplyBytes) + " bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOneReplyServer server(c.response);
    EXPECT_EQ(PostJson(server.Base(), "/v1/queryPreposeRoom", R"({"page":1})", {}), failure);
  }
  const auto lines = Business();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[HTTP]响应异常 - " + failure), 2);

  const std::string small = R"({"code":200})";
  TOneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(small.size()) +
                         "\r\nConnection: close\r\n\r\n" + small);
  EXPECT_EQ(PostJson(server.Base(), "/v1/queryPreposeRoom", R"({"page":1})", {}), small);
}

}  // namespace
}  // namespace vantrel::test
