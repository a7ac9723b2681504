// The three HTTPS exchanges with the platform: the heartbeat (run parameters, clock correction), the
// submission of stored readings in batches of 10, and the synchronisation of the device list (pages
// of meters stored in t_b_device, the watermark, one reload of the registry at the end). The
// heartbeat and the submission run on the platform worker, the synchronisation on the task worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/RunPara.h"
#include "service/outbound/DeviceListReloading.h"

namespace vantrel {

class TDevices;
class TWSSendQueue;

struct TPlatformCallsContext {
  TDevices& devices;
  std::function<TRunPara()> runPara;  // the core's run parameters (URL, prepose code, watermark, TLS)
  std::function<bool(std::uint16_t, std::uint16_t, std::uint16_t)> updateRunParams;
  std::function<bool(const std::string&)> updateDeviceVer;
  std::function<bool(TDateTime)> setLocalClock;  // the machine's clock setter
  TClock& clock = SystemClock();
  // Answers the commands still waiting for a meter that left the device list (null: none answered).
  TWSSendQueue* sendQueue = nullptr;
};

class TPlatformCalls {
 public:
  explicit TPlatformCalls(TPlatformCallsContext ctx) : fCtx(std::move(ctx)) {}

  bool PlatHeartbeat();
  bool SubmitDataToPlat();
  bool SendData(const std::string& batch);
  // On every way out the reloading flag is cleared, so a failed run never leaves dispatch,
  // collection and submission stopped.
  bool GainGatewayInfoFromPlat();

 private:
  std::string Post(const std::string& path, const std::string& body);
  bool SyncPages(const TRunPara& para);
  bool ReloadDevices();

  TPlatformCallsContext fCtx;
};

}  // namespace vantrel
