// The device-list synchronisation beside dispatch, with platform-sim on loopback: while the platform
// is slow to answer its pages, the platform's commands leave at once and are answered as usual, and
// the synchronisation and its reload still complete; the reload alone keeps the task passes out, and
// never replaces an entry under a pass; a stop ends a synchronisation at once, also while a page is
// on its way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/core/Utilities.h"
#include "service/links/Registries.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/platform/PlatformCalls.h"
#include "service/tasks/Dispatch.h"
#include "tests/platform/PlatformSimProcess.h"
#include "tests/platform/TaskFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test::device_sync {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

// How long a thread is given to reach a point it must reach; only a broken behaviour waits so long.
constexpr std::chrono::seconds kGuard{30};

// One place where a thread stops until the test lets it go on: the test sees it arrive, then
// releases it. A thread never released goes on after kGuard (ReleasedInTime then says false) or at
// its stop.
class TCheckpoint {
 public:
  // On the stopping thread.
  void Arrive(std::stop_token stop = {}) {
    std::unique_lock lock(fLock);
    fArrived = true;
    fChanged.notify_all();
    fReleasedInTime = fChanged.wait_for(lock, stop, kGuard, [this] { return fReleased; });
  }
  // On the test's thread: true once the thread has arrived.
  bool WaitArrived() {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, kGuard, [this] { return fArrived; });
  }
  void Release() {
    std::lock_guard lock(fLock);
    fReleased = true;
    fChanged.notify_all();
  }
  bool ReleasedInTime() {
    std::lock_guard lock(fLock);
    return fReleasedInTime;
  }

 private:
  std::mutex fLock;
  std::condition_variable_any fChanged;
  bool fArrived = false;
  bool fReleased = false;
  bool fReleasedInTime = false;
};

// The synchronisation's clock: the fixture's time, and its wait before the second page stops at a
// checkpoint, a platform slow to answer from where dispatch stands. Its waits do not move the time,
// which is the test's to move.
class TSlowPageClock final : public TClock {
 public:
  TSlowPageClock(TManualClock& time, TCheckpoint& secondPage) : fTime(time), fSecondPage(secondPage) {}
  WallTime Now() const override { return fTime.Now(); }
  SteadyTime Steady() const override { return fTime.Steady(); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop) override {
    if (++fWaits == 1) fSecondPage.Arrive(stop);
    return !stop.stop_requested();
  }

 private:
  TManualClock& fTime;
  TCheckpoint& fSecondPage;
  std::atomic<int> fWaits{0};
};

json Record(const char* sn, const char* gateway, const char* channel, int networkType) {
  return {{"concentratorCode", gateway},
          {"electricDeviceNum", sn},
          {"channelNum", channel},
          {"updateTime", "2026-12-01 00:00:00"},
          {"networkType", networkType}};
}

constexpr const char* kReadClock = R"({"electricDeviceNum":"123456789012","command":"0311"})";
constexpr const char* kReadClockFrame = "FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE";
constexpr const char* kReadClock4G = R"({"electricDeviceNum":"981234567890","command":"0311"})";
constexpr const char* kReadClock4GFrame = "6890785634129868110103017716";
constexpr const char* k4GAction = "1790000000000000000002";

class DeviceSyncTest : public TaskFixture {
 protected:
  DeviceSyncTest() {
    fCtx.reloadGate = &fGate;
    fCtx.reloading = &fGate.Reloading();
    fSyncPara.sPlat_URL = fSim.HttpBase();
    fSyncPara.sPlat_SN = "1001";
    LoadStandardMeters();
    AddGateway();
    // Neither link is due a heartbeat, so dispatch writes only commands.
    Gateway()->SetLastLiveTime(Now());
    Meter(k4GSN)->SetLastLiveTime(Now());
  }

  // The platform's list: the standard meters as they are loaded, or the 4G meter moved behind
  // kGateway; on each of `pages` pages (the list served again on every one).
  void ServeList(int pages, bool moved4G = false) {
    const json list = json::array({Record(kMeterSN, kGateway, "A3B3", 2),
                                   moved4G ? Record(k4GSN, kGateway, "A1B1", 2) : Record(k4GSN, "", "", 1)});
    fSim.Control("/meters", list.dump());
    fSim.Control("/pages", fmt::format(R"({{"claim":{},"repeat":true}})", pages));
  }

  // Runs one synchronisation on a thread of its own, as the device-list worker does.
  void StartSync(TClock& clock) {
    fSync = std::jthread([this, &clock](std::stop_token stop) {
      TPlatformCalls calls(
          {.devices = *fDevices,
           .runPara =
               [this] {
                 std::lock_guard lock(fSyncParaLock);
                 return fSyncPara;
               },
           .updateRunParams = [](std::uint16_t, std::uint16_t, std::uint16_t) { return true; },
           .updateDeviceVer =
               [this](const std::string& ver) {
                 std::lock_guard lock(fSyncParaLock);
                 fSyncPara.sPlat_Ver = ver;
                 return true;
               },
           .setLocalClock = [](TDateTime) { return true; },
           .clock = clock,
           .sendQueue = &fQueue,
           .reloadGate = &fGate});
      fSyncResult = calls.GainGatewayInfoFromPlat(stop) ? 1 : 0;
    });
  }
  bool SyncEnded(std::chrono::milliseconds within = kGuard) {
    return Eventually([this] { return fSyncResult.load() >= 0; }, within);
  }
  TWrite Sent(bool gateway) const {
    return gateway ? TWrite{true, kGatewayHandle, kReadClockFrame, true}
                   : TWrite{false, kMeterHandle, kReadClock4GFrame, true};
  }

  TPlatformSim fSim;
  TReloadGate fGate;
  TDispatcher fDispatch{fCtx};
  std::mutex fSyncParaLock;
  TRunPara fSyncPara;                // the synchronisation's run parameters; guarded by fSyncParaLock
  std::atomic<int> fSyncResult{-1};  // -1 while it runs, then 1 (true) or 0 (false)
  std::jthread fSync;                // last: ended (told to stop, joined) before everything it uses goes
};

// 1,000 meters in 5 pages from a platform that took 4 s a page kept a command waiting up to 16 s.
// Here the synchronisation stands still before its second page for as long as the test likes:
// meanwhile a command on each kind of link is written at once, the clock not moving, and the one
// the meter leaves unanswered is given up and answered after its usual 3 s. Released, the
// synchronisation fetches its last pages and reloads, keeping the entries of the meters listed as
// they were.
TEST_F(DeviceSyncTest, CommandsDuringASlowSynchronisationLeaveAtOnceAndTheReloadStillCompletes) {
  ServeList(3);
  const TDeviceItemPtr own4G = Meter(k4GSN);
  TCheckpoint secondPage;
  TSlowPageClock syncClock(fClock, secondPage);
  StartSync(syncClock);
  ASSERT_TRUE(secondPage.WaitArrived()) << "page 1 stored, the synchronisation waits for page 2";
  EXPECT_FALSE(fGate.Reloading()) << "the pages are no reload";

  ASSERT_TRUE(test::Add(*Gateway(), kAction, kReadClock, false));
  ASSERT_TRUE(test::Add(*own4G, k4GAction, kReadClock4G, false));
  const TDateTime queued = Now();
  fDispatch.DistributeData();
  EXPECT_THAT(fWrites, ElementsAre(Sent(true), Sent(false)));
  EXPECT_EQ(Now(), queued) << "written in the pass that followed, the clock not moved";

  // The 4G meter answers (its reply finishes the command, as the receive thread does); the meter
  // behind the gateway stays silent and its command is given up after its gate.
  test::Finish(*own4G, k4GAction, false, 200);
  Advance(TDispatcher::kGatewayInFlight);
  fDispatch.DistributeData();
  EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply(kAction)));
  EXPECT_EQ(fSyncResult.load(), -1) << "all this while the synchronisation waited for its page";
  EXPECT_EQ(fSim.HttpBodies("/v1/queryPreposeRoom").size(), 1u);

  secondPage.Release();
  ASSERT_TRUE(SyncEnded());
  EXPECT_TRUE(secondPage.ReleasedInTime()) << "dispatch was held up by the pages";
  EXPECT_EQ(fSyncResult.load(), 1);
  EXPECT_EQ(fSim.HttpBodies("/v1/queryPreposeRoom").size(), 3u);
  EXPECT_THAT(LogTexts("Business.log"), Contains("[HTTP]重载设备信息 - 成功"));
  EXPECT_FALSE(fGate.Reloading());
  EXPECT_EQ(Meter(k4GSN), own4G) << "listed as it was: its entry, connection and queue stay";
  EXPECT_EQ(own4G->LinkHandle(), kMeterHandle);
}

// The reload waits for the pass under way: a pass inside an entry (its frame being written) when
// the reload begins sees the reloading flag at its next entry and ends there; the entries are
// replaced only once it has, and the commands of the replaced entry are answered, never sent. The
// pause begins once the pages are in.
TEST_F(DeviceSyncTest, TheReloadWaitsForThePassUnderWayAndReplacesNoEntryBeneathIt) {
  ServeList(1, /*moved4G=*/true);
  const TDeviceItemPtr old4G = Meter(k4GSN);
  ASSERT_TRUE(test::Add(*Gateway(), kAction, kReadClock, false));
  ASSERT_TRUE(test::Add(*old4G, k4GAction, kReadClock4G, false));
  TCheckpoint inEntry;
  std::vector<TWrite> written;  // by the pass's thread, read after it has ended
  fCtx.relayMessage = [&](bool gateway, TLinkHandle handle, std::span<const std::uint8_t> bytes) {
    written.push_back({gateway, handle, BytesToHexStr(bytes), true});
    if (written.size() == 1) inEntry.Arrive();
    return true;
  };
  std::jthread pass([this] { fDispatch.DistributeData(); });
  ASSERT_TRUE(inEntry.WaitArrived()) << "the pass writes the gateway's frame";

  StartSync(fClock);
  ASSERT_TRUE(Eventually([this] { return fGate.Reloading().load() || fSyncResult.load() >= 0; }, kGuard))
      << "the reload begins";
  EXPECT_EQ(fSim.HttpBodies("/v1/queryPreposeRoom").size(), 1u) << "after the pages";
  // While the pass is inside its entry, the reload waits: nothing is replaced, nothing answered.
  EXPECT_FALSE(SyncEnded(std::chrono::milliseconds(500))) << "the reload did not wait for the pass";
  EXPECT_EQ(Meter(k4GSN), old4G);
  EXPECT_EQ(fQueue.Count(), 0u);

  inEntry.Release();
  pass.join();
  ASSERT_TRUE(SyncEnded());
  EXPECT_TRUE(inEntry.ReleasedInTime());
  EXPECT_EQ(fSyncResult.load(), 1);
  EXPECT_FALSE(fGate.Reloading());
  EXPECT_THAT(written, ElementsAre(Sent(true)))
      << "the 4G meter's command was not sent: its entry was being replaced";
  EXPECT_NE(Meter(k4GSN), old4G);
  EXPECT_EQ(Meter(k4GSN)->LinkType(), TLinkType::Gateway);
  EXPECT_THAT(Replies(),
              ElementsAre(R"({"action":")" + std::string(k4GAction) +
                          R"(","code":401,"msg":"设备信息已变更 - 指令取消","preposeCode":1001})"));
  // The pass after the reload works as usual.
  fCtx.relayMessage = [&](bool gateway, TLinkHandle handle, std::span<const std::uint8_t> bytes) {
    written.push_back({gateway, handle, BytesToHexStr(bytes), true});
    return true;
  };
  test::Finish(*Gateway(), kAction, false, 200);
  ASSERT_TRUE(test::Add(*Gateway(), "1790000000000000000003", kReadClock, false));
  fDispatch.DistributeData();
  EXPECT_EQ(written.size(), 2u);
}

// A stop while a page is on its way (the platform answers it a minute late) ends the request and
// the synchronisation at once, with the stop's line and without a reload.
TEST_F(DeviceSyncTest, AStopEndsAPageRequestThatWaitsForItsReply) {
  ServeList(3);
  fSim.Control("/page-delay", R"({"ms":60000})");
  StartSync(fClock);
  ASSERT_TRUE(Eventually([this] { return fSim.HttpBodies("/v1/queryPreposeRoom").size() == 1; }, kGuard));
  fSync.request_stop();
  // The request's own time-out is 15 s: a stop that waited for it would miss this.
  EXPECT_TRUE(SyncEnded(std::chrono::seconds(10))) << "the stop did not end the page request";
  ASSERT_TRUE(SyncEnded());
  EXPECT_EQ(fSyncResult.load(), 0);
  EXPECT_FALSE(fGate.Reloading());
  const auto lines = LogTexts("Business.log");
  EXPECT_THAT(lines, Contains("[HTTP]获取设备信息 - 服务停止 - 同步中止 Page[0]"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("[HTTP]重载设备信息"))));
}

}  // namespace
}  // namespace vantrel::test::device_sync
