// Command dispatch: one pass over every link (DistributeData) hands the next queued command of each
// idle link to its connection as a meter frame (ForwardCmd), gives up on commands that were not
// answered in time (answering the platform "转发失败[设备无回应]"), and keeps idle links alive with
// heartbeat frames. TTaskContext is what this pass and the scheduled collection (Collection.h) work
// with; both are plain objects without threads of their own.
//
// Between two passes the task worker serves the links that noted a command ready (DistributeReady,
// ReadyLinks.h): a command queued on an idle link, or the next one after a reply, leaves at once.
//
// Threads: only the task worker calls DistributeData, DistributeReady and ForwardCmd (one at a time).
// The receive threads finish commands concurrently through the queues' own locks; no registry lock
// is held while a queue is used. Each pass holds the reload gate (TTaskContext::reloadGate), so the
// reload of the device list, on the device-list worker, never replaces entries under a pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/RunPara.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/StopSignal.h"
#include "service/core/Types.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/protocol/Command.h"

namespace vantrel {

// The answer to a command given up: sent and never answered by the meter, or never sent because no
// frame could be made of it (the log line "[TASK]转发失败 -> TCP" says which parameter).
inline constexpr const char* kNoAnswer = "转发失败[设备无回应]";

class TGateways;
class TDevices;
class TGatewayItem;
class TDeviceItem;
class TReadyLinks;
class TWSSendQueue;
class TCmdQueue;

// The objects and operations of the core that dispatch and collection use. The referenced objects
// are owned elsewhere (the core, main) and outlive the passes; tests give fakes.
struct TTaskContext {
  TGateways& gateways;
  TDevices& devices;
  TWSSendQueue& sendQueue;
  // Writes bytes on a connection of the gateway port (AGateWay) or of the device port; false when
  // they were not written.
  std::function<bool(bool AGateWay, TLinkHandle, std::span<const std::uint8_t>)> relayMessage;
  // Closes a connection of the device port; false when there is no such connection.
  std::function<bool(TLinkHandle)> kickOff;
  // The run parameters (the collection reads iPlat_Updateeletime and iPlat_intermeterreadval).
  std::function<TRunPara()> runPara;
  // A new command identifier (the snowflake generator).
  std::function<std::string()> newIdentifier;
  TClock& clock;
  // The links noted ready between two passes (DistributeReady); null: the passes alone.
  TReadyLinks* ready = nullptr;
  // Set while the device list is reloaded: a pass ends early (null: never).
  const std::atomic<bool>* reloading = nullptr;
  // Held by each pass for its whole length, and by the reload of the device list for its own, so
  // that the two never overlap (null: no gate, where nothing reloads beside the passes).
  TReloadGate* reloadGate = nullptr;
  // Raised when the service closes: a pass ends early (null: never).
  const TStopSignal* closing = nullptr;
  // Where the commands given up are counted (null: not counted).
  metrics::TServiceMetrics* metrics = nullptr;
};

class TDispatcher {
 public:
  // A command in flight leaves its link alone this long after each hand-out.
  static constexpr std::chrono::milliseconds kGatewayInFlight{3000};
  static constexpr std::chrono::milliseconds kDeviceInFlight{3500};
  // A link without a sign of life for this long gets a heartbeat frame.
  static constexpr std::chrono::milliseconds kHeartbeatPeriod{60000};
  // A heartbeat that could not be written is tried again this much later.
  static constexpr std::chrono::milliseconds kHeartbeatRetry{5000};

  explicit TDispatcher(TTaskContext& ctx) : fCtx(ctx) {}

  // One pass: the gateways, then the meters with their own 4G link, each from the last entry to the
  // first. Ends early when the service is closing or the device list is being reloaded. A failure
  // ends the pass with the line "TTaskThread.DistributeData Err - …" in SYS.log.
  void DistributeData();
  // The links noted ready since the last call, each served as a pass serves it (the in-flight
  // gates and the retry rule included), so that a command leaves as soon as its link can take it.
  // Fails like a pass, with the same line.
  void DistributeReady();

  // Hands one command taken from `entry` (null: refused) to its link. True when a frame was built
  // and handed over (written or not: an unwritten frame stays in flight for the retry rule). A
  // command that cannot be used is finished, answered 401 when no frame could be built for it.
  // Refused without touching the command: no entry, an empty name or text, and for a gateway an
  // empty gateway ID or a way above 4.
  bool ForwardCmd(TCmdQueue* entry, bool AGateway, const TCommand& ACommand, const std::string& AGatewayID,
                  std::uint8_t AWay);

 private:
  void GatewaySweep();
  void MeterSweep();
  // One link's turn: its next command, its give-up or its heartbeat.
  void ServeGateway(TGatewayItem& gateway, TDateTime now);
  void ServeMeter(TDeviceItem& meter, TDateTime now);
  // The heartbeat of an idle link, when due; `gateway` selects the port and the frame.
  void Heartbeat(TCmdQueue& entry, bool gateway, TDateTime now);
  // Answers the platform that the command failed ("转发失败[设备无回应]", whatever the cause: the
  // meter was silent, or no frame could be built) and finishes it once the answer is queued. False
  // when its reply claimed the answer first, or the answer could not be queued (the command stays
  // in flight).
  bool GiveUp(TCmdQueue& entry, const TCommand& command);
  bool InFlight(const TCmdQueue& entry, std::chrono::milliseconds gate, TDateTime now) const;

  TTaskContext& fCtx;
};

}  // namespace vantrel
