/*
 * Builds a task context over fakes and fills the registries behind it, so a test can run passes
 * and then look at what was written, queued or logged. The context's callbacks capture the fixture
 * and read its flags at each call, so setting a member changes the behaviour without rebuilding
 * the context. Meters reach their registry through the database, gateways are added directly.
 */
#include "tests/platform/TaskFixture.h"

#include <algorithm>

#include "service/core/Utilities.h"
#include "service/outbound/DeviceListReloading.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {

// The initialiser dereferences fDevices, which works because fCtx is declared after it in the
// class; members are built in declaration order.
TaskFixture::TaskFixture()
    : fCtx{.gateways = fGateways,
           .devices = *fDevices,
           .sendQueue = fQueue,
           .relayMessage =
               [this](bool gateway, TLinkHandle handle, std::span<const std::uint8_t> bytes) {
                 fWrites.push_back({gateway, handle, BytesToHexStr(bytes), fWritable});
                 return fWritable;
               },
           .kickOff =
               [this](TLinkHandle handle) {
                 fKicks.push_back(handle);
                 return fKickable;
               },
           .runPara = [this] { return fPara; },
           .newIdentifier = [this] { return fBlankIds ? std::string(" ") : std::to_string(++fLastId); },
           .clock = fClock,
           .reloading = &fReloading,
           .closing = &fClosing,
           .metrics = &fMetrics} {
  TLogOptions options;
  options.folder = fDb.Home() / "log";
  fLogs = std::make_unique<TServiceLogs>(options);
  fQueue.SetPreposeCode("1001");
  fPara.iPlat_Updateeletime = 180;
  fPara.iPlat_intermeterreadval = 60;
}

TaskFixture::~TaskFixture() = default;

void TaskFixture::LoadMeters(const std::vector<TMeterRow>& meters) {
  // The inserts below need the table, so this first load comes before them; the load after them
  // picks up the rows.
  ASSERT_TRUE(fDevices->LoadFromDB()) << "creates the table";
  for (const auto& m : meters) {
    // Written directly: ways the registry would refuse (above 4) must be loadable too.
    ASSERT_TRUE(fPool->SQLExec("INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) VALUES (:a, :b, :c, :d)",
                               {m.SN, std::int64_t{m.LinkType}, m.GatewayID, std::int64_t{m.WayID}}, false));
  }
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_EQ(fDevices->Count(), static_cast<int>(meters.size()));
  for (const auto& m : meters) {
    if (m.GatewayID == k4GGatewayID) Meter(m.SN)->SetLinkHandle(kMeterHandle);
  }
}

void TaskFixture::LoadStandardMeters() {
  LoadMeters({{.SN = kMeterSN, .LinkType = 2, .GatewayID = kGateway, .WayID = 2},
              {.SN = k4GSN, .LinkType = 1, .GatewayID = k4GGatewayID, .WayID = 0}});
}

void TaskFixture::AddGateway(std::uint8_t retries) {
  fGateways.Add("BR-1", kGateway, TCSVersion::TCSV_BR, kGatewayHandle, retries);
}

std::vector<std::string> TaskFixture::Replies() { return TakeAllTexts(fQueue); }

std::vector<std::string> TaskFixture::LogTexts(const std::string& file) {
  fLogs->FlushAll();
  const auto path = fDb.Home() / "log" / file;
  if (!std::filesystem::exists(path)) return {};
  return ReadLogTexts(path);
}

std::vector<std::string> TaskFixture::NewLogTexts(const std::string& file) {
  auto lines = LogTexts(file);
  std::size_t& seen = fLinesSeen[file];
  // A file not asked for before starts at 0, so all its lines are returned. With 3 lines seen and
  // 5 now present, the 4th and 5th are; the minimum keeps the range valid if the file became
  // shorter.
  const std::size_t from = std::min(seen, lines.size());
  seen = lines.size();
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

std::string TaskFixture::NoAnswerReply(const std::string& action) {
  // The bare 1001 matches the code the constructor gives the queue; change both together.
  return R"({"action":")" + action + R"(","code":401,"msg":"转发失败[设备无回应]","preposeCode":1001})";
}

}  // namespace vantrel::test
