#include "service/tasks/Dispatch.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/DateTime.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/CommandFrame.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

namespace {

// Head FF FF, gateway ID 99 99 99, length 06, 80 06, CRC-16 of 06 80 06 (low byte first), tail FE.
constexpr std::array<std::uint8_t, 11> kGatewayHeartbeat{0xFF, 0xFF, 0x99, 0x99, 0x99, 0x06,
                                                         0x80, 0x06, 0xFE, 0xC9, 0xFE};
constexpr std::array<std::uint8_t, 3> kMeterHeartbeat{0xAA, 0xAA, 0xAA};

constexpr std::int32_t kCodeFailed = 401;
constexpr std::uint32_t kFinishDelay = 200;

double MsBetween(TDateTime a, TDateTime b) { return std::fabs(a - b) * static_cast<double>(kMsPerDay); }

TDateTime Days(std::chrono::milliseconds ms) {
  return static_cast<double>(ms.count()) / static_cast<double>(kMsPerDay);
}

bool PassMustEnd(const TTaskContext& ctx) {
  return TStopSignal::Raised(ctx.closing) || (ctx.reloading != nullptr && ctx.reloading->load());
}

// A way that does not fit a byte is not cut to its low 8 bits (260 would become way 4 and reach
// another meter): it becomes 255, which ForwardCmd refuses like any way above 4.
std::uint8_t WayByte(std::int64_t way) { return way >= 0 && way <= 255 ? static_cast<std::uint8_t>(way) : 0xFF; }

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

void TDispatcher::DistributeData() {
  ContractDone("TTaskThread.DistributeData", [&] {
    const TReloadGate::TPass pass(fCtx.reloadGate);
    GatewaySweep();
    MeterSweep();
  });
}

bool TDispatcher::InFlight(const TCmdQueue& entry, std::chrono::milliseconds gate, TDateTime now) const {
  const std::optional<TDateTime> sent = entry.InFlightSendTime();
  return sent && *sent != 0 && MsBetween(now, *sent) < static_cast<double>(gate.count());
}

// Both sweeps read the clock once: a sweep takes milliseconds, well inside the gates' resolution.
void TDispatcher::GatewaySweep() {
  const auto gateways = fCtx.gateways.Snapshot();
  const TDateTime now = NowDateTime(fCtx.clock);
  for (auto it = gateways->rbegin(); it != gateways->rend(); ++it) {
    if (PassMustEnd(fCtx)) return;
    if (*it) ServeGateway(**it, now);
  }
}

void TDispatcher::MeterSweep() {
  const auto meters = fCtx.devices.Snapshot();
  const TDateTime now = NowDateTime(fCtx.clock);
  for (auto it = meters->rbegin(); it != meters->rend(); ++it) {
    if (PassMustEnd(fCtx)) return;
    if (*it) ServeMeter(**it, now);
  }
}

void TDispatcher::DistributeReady() {
  if (fCtx.ready == nullptr) return;
  TReadyLinks::TTaken taken;
  std::size_t gateways = 0;  // served so far
  std::size_t meters = 0;
  ContractDone("TTaskThread.DistributeData", [&] {
    const TReloadGate::TPass pass(fCtx.reloadGate);
    taken = fCtx.ready->Take();
    const TDateTime now = NowDateTime(fCtx.clock);
    for (; gateways < taken.gateways.size(); ++gateways) {
      if (PassMustEnd(fCtx)) break;
      TGatewayItem& gateway = *taken.gateways[gateways];
      gateway.TakeReadyNote();
      ServeGateway(gateway, now);
    }
    for (; gateways == taken.gateways.size() && meters < taken.meters.size(); ++meters) {
      if (PassMustEnd(fCtx)) break;
      TDeviceItem& meter = *taken.meters[meters];
      meter.TakeReadyNote();
      ServeMeter(meter, now);
    }
  });
  // The links not served (the pass ended early: a reload, the service closing, a failure) are left
  // to the timed pass; their notes are taken back, so that their next command notes them again.
  // The one a failure stopped at is among them.
  for (; gateways < taken.gateways.size(); ++gateways) taken.gateways[gateways]->TakeReadyNote();
  for (; meters < taken.meters.size(); ++meters) taken.meters[meters]->TakeReadyNote();
}

void TDispatcher::ServeGateway(TGatewayItem& gateway, TDateTime now) {
  if (gateway.LinkHandle() == 0) return;
  if (InFlight(gateway, kGatewayInFlight, now)) return;

  TCommandPtr command;
  TResultCode code = TResultCode::RC_invalid;
  if (gateway.CmdGet(command, code)) {
    if (!command->params) {
      gateway.CmdFinish(*command, false, kFinishDelay);
      return;
    }
    if (command->broadcast) {
      ForwardCmd(&gateway, true, *command, gateway.GatewayID(),
                 WayByte(JsonInteger(*command->params, "way", 0)));
      return;
    }
    // Only a meter behind a gateway is reached through a gateway's queue.
    const TDeviceItemPtr meter = fCtx.devices.LocateBySN(command->meter);
    if (meter && meter->LinkType() == TLinkType::Gateway) {
      ForwardCmd(&gateway, true, *command, gateway.GatewayID(), WayByte(meter->WayID()));
    } else {
      gateway.CmdFinish(*command, false, kFinishDelay);
    }
  } else if (code == TResultCode::RC_exceeded) {
    GiveUp(gateway, *command);
  } else {
    Heartbeat(gateway, true, now);
  }
}

void TDispatcher::ServeMeter(TDeviceItem& meter, TDateTime now) {
  if (meter.LinkType() != TLinkType::Own4G) return;
  const TLinkHandle handle = meter.LinkHandle();
  if (handle == 0) return;
  if (InFlight(meter, kDeviceInFlight, now)) return;

  TCommandPtr command;
  TResultCode code = TResultCode::RC_invalid;
  if (meter.CmdGet(command, code)) {
    ForwardCmd(&meter, false, *command, std::string(k4GDevice), WayByte(meter.WayID()));
  } else if (code == TResultCode::RC_exceeded) {
    // A meter that lets its command run out of sends has a dead link: close it, so that the
    // meter connects and registers afresh (unless its reply came in the same moment).
    if (GiveUp(meter, *command) && fCtx.kickOff(handle)) {
      WriteLogF(GLogDevice, TQLogLevel::llMessage, "强制断开连接 - Handle[{}] SN[{}]", handle, meter.SN());
      // Unbind only the connection just closed: a reconnection bound meanwhile stays.
      if (meter.LinkHandle() == handle) meter.SetLinkHandle(0);
    }
  } else {
    Heartbeat(meter, false, now);
  }
}

bool TDispatcher::GiveUp(TCmdQueue& entry, const TCommand& command) {
  // The reply may have come in the same moment: then it answers, and the command is not given up.
  if (!entry.ClaimAnswer(command)) return false;
  if (!fCtx.sendQueue.ResponseToPlat(command, kCodeFailed, kNoAnswer, "")) {
    entry.ReleaseAnswer(command);
    return false;
  }
  if (fCtx.metrics != nullptr) fCtx.metrics->givenUp.Add();
  entry.CmdFinish(command, false, kFinishDelay);
  return true;
}

void TDispatcher::Heartbeat(TCmdQueue& entry, bool gateway, TDateTime now) {
  if (MsBetween(now, entry.lastLiveTime()) < static_cast<double>(kHeartbeatPeriod.count())) return;
  const std::span<const std::uint8_t> frame =
      gateway ? std::span<const std::uint8_t>(kGatewayHeartbeat) : std::span<const std::uint8_t>(kMeterHeartbeat);
  if (fCtx.relayMessage(gateway, entry.LinkHandle(), frame)) {
    entry.RecordLastLiveTime();
    return;
  }
  entry.DelayLastLiveTime();
  // The delay counts from the last sign of life; on a link never heard (lastLiveTime 0) or silent
  // for long it would leave the heartbeat due, and the write would be tried at every pass. The next
  // try comes kHeartbeatRetry from now instead.
  const TDateTime nextTry = now - Days(kHeartbeatPeriod - kHeartbeatRetry);
  if (MsBetween(now, entry.lastLiveTime()) > static_cast<double>((kHeartbeatPeriod - kHeartbeatRetry).count())) {
    entry.SetLastLiveTime(nextTry);
  }
}

bool TDispatcher::ForwardCmd(TCmdQueue* entry, bool AGateway, const TCommand& ACommand, const std::string& AGatewayID,
                             std::uint8_t AWay) {
  const std::string& action = ACommand.action;
  if (entry == nullptr || action.empty() || ACommand.text.empty()) return false;
  if (AGateway && (AGatewayID.empty() || AWay > 4)) return false;
  // A failure past here is written down by the guard; the command stays in flight and the retry
  // rule sends it again or gives it up, answering the platform.
  return Contract("TTaskThread.ForwardCmd", false, [&] {
    LogBusiness(fmt::format("[TASK]取出队列 - 编号[{}] DATA[{}]", action, ACommand.text));
    TCommandFrame built = BuildCommandFrame(ACommand, AGatewayID, AWay, fCtx.clock);
    switch (built.status) {
      case TCommandStatus::BadJson:
        LogBusiness(fmt::format("[TASK]处理终止 - {} - 编号[{}] DATA[{}]", built.reason, action, ACommand.text));
        entry->CmdFinish(ACommand, false, kFinishDelay);
        return false;
      case TCommandStatus::MissingFields:
        LogBusiness(fmt::format("[TASK]处理终止 - {} - 编号[{}]", built.reason, action));
        entry->CmdFinish(ACommand, false, kFinishDelay);
        return false;
      case TCommandStatus::Built:
        LogBusiness(fmt::format("[TASK]转发数据 -> TCP - 编号[{}] - {} ", action, BytesToHexStr(built.frame)));
        // Not written: the command stays in flight, to be sent again or given up by the retry rule.
        if (fCtx.relayMessage(AGateway, entry->LinkHandle(), built.frame)) entry->RecordLastLiveTime();
        return true;
      case TCommandStatus::NoFrame:
        break;
    }
    // The reason (a parameter missing or unusable, an address no frame can carry) is the log's; the
    // platform hears the one text it knows for a command that got no frame to its meter.
    LogBusiness(fmt::format("[TASK]转发失败 -> TCP - 编号[{}] - {} ", action, built.reason));
    GiveUp(*entry, ACommand);
    return false;
  });
}

}  // namespace vantrel
