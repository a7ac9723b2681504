// The three HTTPS exchanges with the platform: the heartbeat (run parameters, clock correction
// within the times the service accepts), the submission of stored readings in batches of 10, and
// the synchronisation of the device list (pages of meters stored in t_b_device, the watermark, one
// reload of the registry at the end). The paging always ends: at an empty page, at the page count
// the first reply gave, at [LIMIT] iSyncPageMax pages, or at a stop request; pages are requested at
// most every kPageInterval. The heartbeat and the submission run on the platform worker, the
// synchronisation on the device-list worker (DeviceSyncWorker.h), beside the task worker's
// dispatch: the pages are fetched and stored while commands go on being dispatched, and only the
// reload in memory pauses the task passes (TReloadGate, DeviceListReloading.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/RunPara.h"
#include "service/core/StopSignal.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

namespace metrics {
class TServiceMetrics;
}  // namespace metrics

class TDevices;
class TWSSendQueue;

struct TPlatformCallsContext {
  TDevices& devices;
  std::function<TRunPara()> runPara;  // the core's run parameters (URL, prepose code, watermark, TLS)
  std::function<bool(std::uint16_t, std::uint16_t, std::uint16_t)> updateRunParams;
  std::function<bool(const std::string&)> updateDeviceVer;
  std::function<bool(TDateTime)> setLocalClock;  // the machine's clock setter
  TClock& clock;
  // Answers the commands still waiting for a meter that left the device list (null: none answered).
  TWSSendQueue* sendQueue = nullptr;
  // The gate the task passes hold, which the reload takes for its own length (null: the reload sets
  // the reloading flag alone, as where no task passes run).
  TReloadGate* reloadGate = nullptr;
  // Raised when the service closes: the calls end early and take nothing on (null: never).
  const TStopSignal* closing = nullptr;
  // Where each HTTPS call's outcome is counted, by path (null: not counted).
  metrics::TServiceMetrics* metrics = nullptr;
};

class TPlatformCalls {
 public:
  // The least time from the start of one device-list page request to the start of the next: at
  // most 20 pages a second, where a platform that always has one more page was asked 4,400 a second.
  // Storing a page of 200 new meters in SQLite takes about as long (the first pages of a 4,000-meter
  // list took 70 to 90 ms each, the later ones were held to the 50 ms), so a site's first
  // synchronisation is held back little: 100,000 meters, 500 pages, at least 25 s.
  static constexpr std::chrono::milliseconds kPageInterval{50};

  explicit TPlatformCalls(TPlatformCallsContext ctx) : fCtx(std::move(ctx)) {}

  bool PlatHeartbeat();
  bool SubmitDataToPlat();
  bool SendData(const std::string& batch);
  // The reloading flag is set only for the reload at the end (the entries replaced, the commands of
  // replaced ones answered), under the reload gate, and cleared on every way out of it, so a failed
  // run never leaves dispatch, collection and submission stopped. `stop` (the device-list worker's)
  // ends the wait between two pages at once, and a page request that waits for its reply within
  // about a second (PostJson); the run then ends without a reload (false). A run the page bounds
  // ended is complete.
  bool GainGatewayInfoFromPlat(std::stop_token stop = {});

 private:
  bool Closing() const { return TStopSignal::Raised(fCtx.closing); }
  std::string Post(const std::string& path, const std::string& body, std::stop_token stop = {});
  bool SyncPages(const TRunPara& para, const std::stop_token& stop);
  // One page of the device list from the watermark `para` starts at, logged; none when it failed.
  std::optional<TJson> RequestPage(const TRunPara& para, std::int64_t page, const std::stop_token& stop);
  // One record of `page` into the device table, raising `watermark`; false when the database does
  // not answer (the run ends).
  bool StoreDeviceRecord(const TJson& record, std::int64_t page, std::string& watermark);
  // Waits until kPageInterval after `lastRequest`; false when the service stops meanwhile.
  bool WaitForNextPage(TClock::SteadyTime lastRequest, const std::stop_token& stop);
  bool ReloadDevices();

  TPlatformCallsContext fCtx;
};

}  // namespace vantrel
