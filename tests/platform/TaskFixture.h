// What the tests of dispatch and collection share: logs in a temporary home, a SQLite-backed device
// registry, a gateway registry, the send queue, a manual clock, and fakes of the core's operations
// (writes recorded with their time, kicks recorded, identifiers from a counter).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/RunPara.h"
#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "service/tasks/Dispatch.h"
#include "service/outbound/SendQueue.h"
#include "tests/storage/TestDatabase.h"

namespace vantrel::test {

// A meter behind gateway kGateway (way 2) and a meter with its own link, bound to kMeterHandle.
inline constexpr const char* kMeterSN = "123456789012";
inline constexpr const char* k4GSN = "981234567890";
inline constexpr const char* kGateway = "0A1B2C";
inline constexpr TLinkHandle kGatewayHandle = 5;
inline constexpr TLinkHandle kMeterHandle = 7;
// A platform action (longer than 19 characters, so its replies are sent).
inline constexpr const char* kAction = "1790000000000000000001";

class TaskFixture : public ::testing::Test {
 protected:
  struct TWrite {
    bool gateway;
    TLinkHandle handle;
    std::string hex;
    bool written;
    bool operator==(const TWrite&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const TWrite& w) {
      return os << (w.gateway ? "gateway port, " : "device port, ") << w.handle << ", " << w.hex
                << (w.written ? "" : " (not written)");
    }
  };

  TaskFixture();
  ~TaskFixture() override;

  struct TMeterRow {
    std::string SN;
    int LinkType;
    std::string GatewayID;
    int WayID;
  };
  // Writes the rows and loads the registry; the meters with their own link are bound to kMeterHandle.
  void LoadMeters(const std::vector<TMeterRow>& meters);
  void LoadStandardMeters();  // kMeterSN behind kGateway on way 2, k4GSN with its own link
  // Registers kGateway on kGatewayHandle with this retry count.
  void AddGateway(std::uint8_t retries = 1);
  TGatewayItemPtr Gateway() const { return fGateways.locateBySerialNumber("BR-1"); }
  TDeviceItemPtr Meter(const std::string& sn) const { return fDevices->LocateBySN(sn); }

  void Advance(std::chrono::milliseconds d) { fClock.Advance(d); }
  void SetLocalTime(const TLocalTime& t) { fClock.SetWall(FromLocalTime(t)); }
  TDateTime Now() const { return NowDateTime(fClock); }

  std::vector<std::string> Replies();
  std::vector<std::string> LogTexts(const std::string& file);
  // The lines written to `file` since the last call for that file.
  std::vector<std::string> NewLogTexts(const std::string& file);
  // The reply {"action","code":401,"msg":"转发失败[设备无回应]","preposeCode":1001}.
  static std::string NoAnswerReply(const std::string& action = kAction);

  TManualClock fClock;
  TTestDatabase fDb{TTestDb::SQLite};
  std::unique_ptr<TServiceLogs> fLogs;
  std::unique_ptr<TSQLConnPool> fPool = fDb.MakePool();
  std::unique_ptr<TDevices> fDevices = std::make_unique<TDevices>(fPool.get(), fClock);
  TGateways fGateways{fClock};
  TWSSendQueue fQueue{SystemClock()};

  std::vector<TWrite> fWrites;  // every write asked for, written or not
  bool fWritable = true;
  std::vector<TLinkHandle> fKicks;
  bool fKickable = true;
  TRunPara fPara;
  int fLastId = 0;
  bool fBlankIds = false;  // the identifier function gives a blank text
  std::atomic<bool> fReloading{false};  // the device list's reloading flag the passes read
  TStopSignal fClosing;                 // the service's closing signal the passes read
  metrics::TServiceMetrics fMetrics;    // what the passes count
  TTaskContext fCtx;

 private:
  std::map<std::string, std::size_t> fLinesSeen;
};

}  // namespace vantrel::test
