#include "service/platform/PlatformCalls.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "service/core/ClockBounds.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/Registries.h"
#include "service/platform/PlatformHttp.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/JsonText.h"

namespace vantrel {

namespace {

constexpr std::size_t kBatch = 10;
constexpr int kPageLimit = 200;
// Compared with the floored difference, so a clock 15.9 s off is left alone and one 16 s off is
// corrected.
constexpr double kClockTolerance = 15.0;  // whole seconds

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

// Invalid UTF-8 is replaced rather than thrown on, so one bad byte in a device text cannot stop a
// whole request or log line.
std::string Compact(const TJson& json) {
  return RemoveLineBreaks(json.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

// The reply as an object, when it is one.
std::optional<TJson> ReplyObject(const std::string& reply) {
  // PostJson reports a failed transfer as text starting with "NetHttp Err", which is not JSON, so
  // transport failures also end here as nullopt.
  auto json = ParseJson(reply);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

// A reply without a code reads as "-9999" and so counts as a failure.
bool Succeeded(const TJson& reply) { return JsonText(reply, "code", "-9999") == "200"; }

// Maps a channel name to its index, 0 to 3. An unknown name gives 0, the same as A1B1.
int WayOf(const std::string& channel) {
  if (channel == "A1B1") return 0;
  if (channel == "A2B2") return 1;
  if (channel == "A3B3") return 2;
  if (channel == "A4B4") return 3;
  return 0;
}

}  // namespace

std::string TPlatformCalls::Post(const std::string& path, const std::string& body, std::stop_token stop) {
  const TRunPara para = fCtx.runPara();
  return PostJson(para.sPlat_URL, path, body, {para.sTLS_CAFile, para.bTLS_Verify}, para.sPlat_Proxy,
                  std::move(stop), fCtx.metrics);
}

bool TPlatformCalls::PlatHeartbeat() {
  if (Closing()) return true;
  return Contract("TPlatCommThread.PlatHeartbeat", false, [&] {
    TJson body = TJson::object();
    body["preposeCode"] = fCtx.runPara().sPlat_SN;
    const auto reply = ReplyObject(Post("/v1/hearter", Compact(body)));
    if (!reply) return false;
    if (!Succeeded(*reply)) {
      LogBusiness("[HTTP]心跳 - 失败");
      return false;
    }
    LogBusiness("[HTTP]心跳 - 成功");
    const TJson* data = JsonMember(*reply, "data");
    if (data == nullptr) return true;
    auto param = [&](const char* key, std::int64_t def) {
      return static_cast<std::uint16_t>(JsonInteger(*reply, key, def));
    };
    fCtx.updateRunParams(param("intermeterreadval", 60), param("updateeletime", 180), param("jumpcleartime", 180));
    const std::string sysTime = JsonText(*data, "sysTime");
    if (const auto given = ParseLocalTime(sysTime); given && !IsAcceptedClockTime(*given)) {
      // A platform whose clock is wrong would set the machine's clock, and through it every meter's
      // clock and the service's identifiers, to a time this program cannot be running at.
      LogBusiness(fmt::format("[HTTP]心跳 - 平台时间[{}]不在[{}]至[{}]之间 - 不校时", FormatDateTime(*given),
                              FormatDateTime(BuildDate()), FormatDateTime(LatestAcceptedTime())));
      return true;
    }
    const TDateTime platformTime = ParseDateTime(sysTime, fCtx.clock);
    const double apart = std::fabs(platformTime - NowDateTime(fCtx.clock)) * 86400.0;
    if (std::floor(apart + 1e-6) > kClockTolerance) fCtx.setLocalClock(platformTime);
    return true;
  });
}

bool TPlatformCalls::SendData(const std::string& batch) {
  return Contract("TPlatCommThread.SubmitDataToPlat.SendData", false, [&] {
    const auto reply = ReplyObject(Post("/v1/doMeterReadingRecord", batch));
    return reply && Succeeded(*reply);
  });
}

bool TPlatformCalls::SubmitDataToPlat() {
  return Contract("TPlatCommThread.SubmitDataToPlat", false, [&] {
    const std::string preposeCode = fCtx.runPara().sPlat_SN;
    std::vector<std::string> batches;
    TJson batch = TJson::array();
    std::size_t counted = 0;
    for (int i = fCtx.devices.Count() - 1; i >= 0; --i) {
      if (Closing() || (fCtx.reloadGate != nullptr && fCtx.reloadGate->Reloading().load())) return false;
      const auto meter = fCtx.devices.Items(i);
      if (!meter) continue;
      const auto [time, json] = meter->Collect();
      if (time == 0 || json.empty()) continue;
      auto reading = ParseJson(json);
      if (!reading || !reading->is_object()) {
        batch.push_back(TJson::object());  // stays in the batch, uncounted
        continue;
      }
      (*reading)["readTime"] = TypedByContent(FormatDateTime(DecodeDateTime(time)));
      (*reading)["electricDeviceNum"] = TypedByContent(meter->SN());
      (*reading)["preposeCode"] = TypedByContent(preposeCode);
      batch.push_back(std::move(*reading));
      if (++counted == kBatch) {
        batches.push_back(Compact(batch));
        batch = TJson::array();
        counted = 0;
      }
    }
    if (counted > 0) batches.push_back(Compact(batch));
    for (const auto& text : batches) {
      if (!SendData(text)) return false;
    }
    LogBusiness("[TPlatCommThread.SubmitDataToPlat]提交抄表数据");
    return true;
  });
}

bool TPlatformCalls::GainGatewayInfoFromPlat(std::stop_token stop) {
  if (Closing()) return true;
  return Contract("GainGatewayInfoFromPlat", false, [&] { return SyncPages(fCtx.runPara(), stop); });
}

bool TPlatformCalls::WaitForNextPage(TClock::SteadyTime lastRequest, const std::stop_token& stop) {
  const TClock::SteadyTime due = lastRequest + kPageInterval;
  const TClock::SteadyTime now = fCtx.clock.Steady();
  if (now < due && !fCtx.clock.SleepFor(due - now, stop)) return false;
  return !Closing() && !stop.stop_requested();
}

namespace {

// The line of a run a stop ended before `nextPage` was taken; it names the last page taken.
void LogSyncStopped(std::int64_t nextPage) {
  LogBusiness(fmt::format("[HTTP]获取设备信息 - 服务停止 - 同步中止 Page[{}]", nextPage - 1));
}

// Whether the list has ended after `page` though the reply says there is more (`pages`). A platform
// that never stops saying so must not hold the synchronisation (and with it the reload) for good:
// the list has ended at an empty page, at the count the first reply gave, and at the ceiling. The
// ceiling is a setting, not a failure: a retry minutes later would meet it again; the next hourly
// run goes on from the watermark.
bool PageBoundReached(std::int64_t page, std::int64_t pages, std::int64_t firstPages, std::size_t pageRecords,
                      std::int64_t ceiling) {
  if (pageRecords == 0) {
    LogBusiness(fmt::format("[HTTP]获取设备信息 - 空页 - 同步结束 Page[{}]", page));
  } else if (page >= firstPages) {
    LogBusiness(fmt::format("[HTTP]获取设备信息 - 页数[{}]超过首页所给[{}] - 同步结束 Page[{}]", pages,
                            firstPages, page));
  } else if (page >= ceiling) {
    LogBusiness(fmt::format("[HTTP]获取设备信息 - 页数达到上限[{}] 平台称共[{}]页 - 同步中止", ceiling, pages));
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<TJson> TPlatformCalls::RequestPage(const TRunPara& para, std::int64_t page, const std::stop_token& stop) {
  TJson body = TJson::object();
  body["preposeCode"] = para.sPlat_SN;
  body["updateTime"] = TypedByContent(para.sPlat_Ver);
  body["page"] = page;
  body["limit"] = kPageLimit;
  auto reply = ReplyObject(Post("/v1/queryPreposeRoom", Compact(body), stop));
  if (!reply) {
    // A stop that ended the request while it waited for its reply ends the run as a stop between
    // two pages does.
    if (stop.stop_requested() || Closing()) LogSyncStopped(page);
    return std::nullopt;
  }
  if (!Succeeded(*reply)) {
    LogBusiness(fmt::format("[HTTP]获取设备信息 Page[{}] - 失败", page));
    return std::nullopt;
  }
  LogBusiness(fmt::format("[HTTP]获取设备信息 - 成功 Page[{}]", page));
  return reply;
}

bool TPlatformCalls::StoreDeviceRecord(const TJson& record, std::int64_t page, std::string& watermark) {
  const std::string gateway = JsonText(record, "concentratorCode");
  const std::string sn = JsonText(record, "electricDeviceNum");
  const std::string channel = JsonText(record, "channelNum");
  const std::string updateTime = JsonText(record, "updateTime");
  const std::int64_t networkType = JsonInteger(record, "networkType", 2);
  bool ok = false;
  if (networkType == 1) {
    // A meter with its own link: whatever concentratorCode says, it has no gateway.
    if (sn.empty()) {
      LogBusiness(fmt::format("[HTTP]获取设备信息 - 解析数据错误[{}]", Compact(record)));
    } else {
      ok = fCtx.devices.UpdateOrInsert(sn, static_cast<std::uint8_t>(TLinkType::Own4G), k4GGatewayID, 0);
    }
  } else if (gateway.empty() || sn.empty() || channel.empty() || updateTime.empty()) {
    LogBusiness(fmt::format("[HTTP]获取设备信息 - 解析数据错误[{}]", Compact(record)));
  } else {
    ok = fCtx.devices.UpdateOrInsert(sn, static_cast<std::uint8_t>(networkType), gateway, WayOf(channel));
  }
  // Only a well-formed time raises the watermark (it is written into Config.INI).
  if (ok && IsDateTimeText(updateTime) && updateTime > watermark) watermark = updateTime;
  if (!ok && !sn.empty() && fCtx.devices.LastWriteFailed()) {
    // The database does not answer: the rest would wait as long for each record. The next try (3
    // minutes on) starts from the watermark.
    LogBusiness(fmt::format("[HTTP]保存设备信息失败 - 同步中止 Page[{}]", page));
    return false;
  }
  return true;
}

bool TPlatformCalls::SyncPages(const TRunPara& para, const std::stop_token& stop) {
  const std::int64_t ceiling = std::max<std::int64_t>(para.Limits.iSyncPageMax, 1);
  std::string watermark = para.sPlat_Ver;
  std::size_t recordsCounted = 0;
  std::int64_t firstPages = 0;  // the page count of the first reply: no later reply raises it
  TClock::SteadyTime lastRequest{};
  for (std::int64_t page = 1;; ++page) {
    if (page > 1 && !WaitForNextPage(lastRequest, stop)) {
      // Between two pages: what is stored is what the watermark covers; the next start goes on.
      LogSyncStopped(page);
      return false;
    }
    lastRequest = fCtx.clock.Steady();
    const auto reply = RequestPage(para, page, stop);
    if (!reply) return false;
    const TJson* data = JsonMember(*reply, "data");
    const TJson* records = data != nullptr ? JsonMember(*data, "records") : nullptr;
    if (records == nullptr) return false;
    std::size_t pageRecords = 0;
    if (records->is_array()) {
      for (const TJson& record : *records) {
        ++recordsCounted;
        ++pageRecords;
        if (!StoreDeviceRecord(record, page, watermark)) return false;
      }
    }
    if (recordsCounted > 0 && watermark > fCtx.runPara().sPlat_Ver) fCtx.updateDeviceVer(watermark);
    LogBusiness(fmt::format("[HTTP]解析设备信息 - 完成 - Page[{}]", page));
    const std::int64_t pages = JsonInteger(*data, "pages", 0);
    if (page == 1) firstPages = pages;
    if (page < pages && !PageBoundReached(page, pages, firstPages, pageRecords, ceiling)) continue;
    // What the pages brought is applied, also when a bound ended them: the watermark covers it.
    const bool loaded = ReloadDevices();
    LogBusiness(fmt::format("[HTTP]重载设备信息 - {}", loaded ? "成功" : "失败"));
    return true;
  }
}

// Reloads the device registry. The table is read first, with the task passes going on; then, under
// the reload gate (the flag set, the pass under way ended, the next ones waiting), the entries are
// replaced and the commands waiting for a meter that left the list, or whose link changed, are
// answered with a failure instead of vanishing. Meters still listed keep their entries (connection,
// queue, command in flight).
bool TPlatformCalls::ReloadDevices() {
  std::vector<TDeviceFields> rows;
  if (!fCtx.devices.ReadFromDB(rows)) return false;
  TReloadGate flagOnly;  // where no task passes hold a gate
  const TReloadGate::THold hold(fCtx.reloadGate != nullptr ? *fCtx.reloadGate : flagOnly);
  std::vector<TDeviceItemPtr> left;
  const bool loaded = fCtx.devices.LoadEntries(std::move(rows), &left);
  for (const TDeviceItemPtr& meter : left) {
    for (const std::string& action : meter->TakeAll()) {
      LogBusiness(fmt::format("[HTTP]重载设备信息 - 电表[{}]已移除或变更 - 指令失败 编号[{}]", meter->SN(), action));
      if (fCtx.sendQueue != nullptr) fCtx.sendQueue->ResponseToPlat(action, 401, "设备信息已变更 - 指令取消", "");
    }
  }
  return loaded;
}

}  // namespace vantrel
