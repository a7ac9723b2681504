#include "service/tasks/Collection.h"

#include <cmath>

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

namespace {

constexpr const char* kGatewayClockText = R"({"electricDeviceNum":"999999999999","command":"6619","way":0})";

double MinutesBetween(TDateTime a, TDateTime b) { return std::fabs(a - b) * 24.0 * 60.0; }

bool PassMustEnd(const TTaskContext& ctx) {
  return TStopSignal::Raised(ctx.closing) || (ctx.reloading != nullptr && ctx.reloading->load());
}

// The serial number as a JSON string. For every real meter address (digits) this is the number in
// quotes; a quote or backslash in a serial number is escaped rather than breaking the text.
std::string QuotedSN(const std::string& sn) {
  return TJson(sn).dump(-1, ' ', false, TJson::error_handler_t::replace);
}

std::string MeterClockText(const std::string& sn) {
  return fmt::format(R"({{"electricDeviceNum":{},"command":"6614","way":0}})", QuotedSN(sn));
}

std::string ReadingText(const std::string& sn) {
  return fmt::format(R"({{"electricDeviceNum":{},"command":"0811","road":"1100","dataNum":1}})", QuotedSN(sn));
}

const char* Outcome(bool queued) { return queued ? "压入队列成功" : "压入队列失败"; }

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

void TCollector::CollectData() {
  ContractDone("TTaskThread.CollectData", [&] {
    const TReloadGate::TPass pass(fCtx.reloadGate);
    const double clockInterval = fCtx.runPara().iPlat_Updateeletime;
    GatewaySweep(clockInterval);
    const double readingInterval = fCtx.runPara().iPlat_intermeterreadval;
    MeterSweep(clockInterval, readingInterval);
  });
}

void TCollector::GatewaySweep(double clockInterval) {
  const auto gateways = fCtx.gateways.Snapshot();
  for (auto it = gateways->rbegin(); it != gateways->rend(); ++it) {
    if (PassMustEnd(fCtx)) return;
    const TGatewayItemPtr& gateway = *it;
    if (!gateway) continue;
    const std::string id = gateway->GatewayID();
    if (id == k4GGatewayID) continue;
    if (gateway->LinkHandle() == 0) {
      // Due again as soon as the gateway is back, whenever its clock was last set.
      fCtx.gateways.NeedSyncClock(id);
      continue;
    }
    const TDateTime now = NowDateTime(fCtx.clock);
    if (MinutesBetween(now, gateway->SyncClockTime()) <= clockInterval) continue;
    const std::string name = fCtx.newIdentifier();
    const bool queued = gateway->CmdAdd(MakeOwnCommand(name, kGatewayClockText), false);
    LogBusiness(fmt::format("[TaskThread/CollectData]更新时钟 - {} - 网关[{}] 编号[{}] DATA[{}]", Outcome(queued), id,
                            name, kGatewayClockText));
    // Also when not queued: the next try waits a whole interval rather than flooding the log.
    gateway->SetSyncClockTime(now);
  }
}

void TCollector::MeterSweep(double clockInterval, double readingInterval) {
  const auto meters = fCtx.devices.Snapshot();
  for (auto it = meters->rbegin(); it != meters->rend(); ++it) {
    if (PassMustEnd(fCtx)) return;
    const TDeviceItemPtr& meter = *it;
    if (!meter) continue;
    if (meter->LinkType() != TLinkType::Own4G) {
      if (!ReadingDue(*meter, readingInterval)) continue;
      // Read through the meter's gateway, when that gateway is connected.
      const TGatewayItemPtr gateway = fCtx.gateways.LocateByGatewayID(meter->GatewayID());
      if (gateway && gateway->LinkHandle() != 0) QueueReading(*meter, *gateway);
      continue;
    }
    if (meter->LinkHandle() == 0) continue;
    const TDateTime now = NowDateTime(fCtx.clock);
    if (MinutesBetween(now, meter->SyncClockTime()) > clockInterval) {
      const std::string name = fCtx.newIdentifier();
      const std::string text = MeterClockText(meter->SN());
      const bool queued = meter->CmdAdd(MakeOwnCommand(name, text), false);
      LogBusiness(fmt::format("[TaskThread/CollectData]更新时钟 - {} - 网关[{}] 路号[{}] 编号[{}] DATA[{}]",
                              Outcome(queued), meter->SN(), 0, name, text));
      meter->SetSyncClockTime(now);
    }
    if (ReadingDue(*meter, readingInterval)) QueueReading(*meter, *meter);
  }
}

bool TCollector::ReadingDue(const TDeviceItem& meter, double readingInterval) const {
  const TDateTime now = NowDateTime(fCtx.clock);
  // A reading clears InsertTime; without one, the request is repeated once the guard has passed.
  return MinutesBetween(now, meter.CollectTime()) > readingInterval &&
         MinutesBetween(now, meter.InsertTime()) > static_cast<double>(kReadingGuard.count());
}

void TCollector::QueueReading(TDeviceItem& meter, TCmdQueue& link) {
  const std::string name = fCtx.newIdentifier();
  const std::string text = ReadingText(meter.SN());
  const bool queued = link.CmdAdd(MakeOwnCommand(name, text), false);
  // A refused reading counts as asked so long ago that it is due again a minute from now: a full
  // queue is tried once a minute, with one line each time, not at every pass.
  const TDateTime now = NowDateTime(fCtx.clock);
  meter.SetInsertTime(queued ? now
                             : now - static_cast<double>((kReadingGuard - kRefusedReadingRetry).count()) / (24.0 * 60.0));
  LogBusiness(fmt::format("[TaskThread/CollectData]定时抄表 - {} - 编号[{}] DATA[{}]", Outcome(queued), name, text));
}

}  // namespace vantrel
