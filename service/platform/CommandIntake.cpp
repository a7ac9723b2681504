/*
 * Checks a platform message step by step and hands its command to the queue of a device or a
 * gateway. Text that is empty, too long or not a JSON object is dropped without a reply, as no
 * action has been read from it yet. Later refusals go through Reject, which passes a 401 to the
 * send queue. A command that is queued gets no reply here.
 */
#include "service/platform/CommandIntake.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

namespace {

// A new command needs the array size raised with it, and a description that is not empty, because
// IsPlatformCommand takes an empty one to mean unknown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kCommands{{
    {"0311", "[03H]读取电表时钟"},
    {"0511", "[05H]读取账户电价"},
    {"0514", "[05H]设置账户电价"},
    {"0811", "[08H]读取各路常用数据集合"},
    {"211C", "[21H]遥控控制"},
    {"221C", "[22H]解除遥控控制"},
    {"231C", "[23H]通道功能设置"},
    {"241C", "[24H]设置整表付费模式"},
    {"251C", "[25H]设置整表费率切换"},
    {"261C", "[26H]非常规跳电人工干预上电控制"},
    {"2C1C", "[2CH]清零电量"},
    {"2D1C", "[2DH]设置电量"},
    {"6414", "[64H]购电"},
    {"6614", "[66H]设置电表时钟"},
    {"8511", "[85H]读取全部自动通断电时间"},
    {"8514", "[85H]设置全部自动通断电时间"},
    {"8611", "[86H]读取节假日通电时间"},
    {"8614", "[86H]设置节假日通电时间"},
    {"8711", "[87H]读取通道恶性负载功率"},
    {"8714", "[87H]设置通道恶性负载功率"},
    {"8811", "[88H]读取分时限流"},
    {"8814", "[88H]设置分时限流"},
    {"8911", "[89H]读取异常拉闸参数"},
    {"8914", "[89H]设置异常拉闸参数"},
    {"8A11", "[8AH]读取保护拉闸参数"},
    {"8A14", "[8AH]设置保护拉闸参数"},
}};

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

bool IsPlatformCommand(std::string_view code) { return !PlatformCommandDescription(code).empty(); }

std::string_view PlatformCommandDescription(std::string_view code) {
  for (const auto& [name, description] : kCommands) {
    // The code "211c" finds the "211C" row. The returned view refers to a string literal, so it
    // stays valid.
    if (SameTextNoCase(name, code)) return description;
  }
  return {};
}

// A caller passes `logged` as true when it has already written its own line, so that the refusal
// is not logged twice.
void TCommandIntake::Reject(const std::string& action, const std::string& reason, bool logged) {
  if (!logged) LogBusiness(fmt::format("[WS]丢弃数据 - {}", reason));
  fSendQueue.ResponseToPlat(action, 401, reason, "");
}

void TCommandIntake::WSMessage(const std::string& text) {
  if (text.empty()) return;
  if (text.size() > kMaxMessage) {
    LogBusiness(fmt::format("[WS]丢弃数据 - 数据过长[{}字节]", text.size()));
    return;
  }
  try {
    LogBusiness(fmt::format("[WS]收到数据 - {}", text));
    const auto json = ParseJson(text);
    if (!json || !json->is_object()) {
      LogBusiness("[WS]丢弃数据 - 不是JSON");
      return;
    }
    const std::string action = JsonText(*json, "action");
    const TJson* data = JsonMember(*json, "data");
    if (data == nullptr) return Reject(action, "JSON缺少[data]");
    const std::string sn = JsonText(*data, "electricDeviceNum");
    const std::string command = JsonText(*data, "command");
    const std::string preposeCode = JsonText(*json, "preposeCode");
    if (preposeCode != fPlat_SN) return Reject(action, "前置编号不一致");
    if (!IsPlatformCommand(command)) return Reject(action, fmt::format("指令[{}]暂不支持", command));
    // False only for an action that starts with "SYN" in capitals: "SYN01" gives false, while
    // "syn01" and the shorter "SY" give true.
    const bool pushIn = action.compare(0, 3, "SYN") != 0;

    const auto meter = fDevices.LocateBySN(sn);
    if (!meter) return Reject(action, fmt::format("未找到对应终端[{}]", sn));
    // The body is the whole data member, not just the command. Invalid UTF-8 in it is replaced, as
    // dump would otherwise throw and the command would be lost.
    const std::string body = RemoveLineBreaks(
        [&] {
          std::string t = data->dump(-1, ' ', false, TJson::error_handler_t::replace);
          const auto first = t.find_first_not_of(" \t\r\n");
          const auto last = t.find_last_not_of(" \t\r\n");
          return first == std::string::npos ? std::string{} : t.substr(first, last - first + 1);
        }());

    // Link type 1 queues on the meter's own entry; other types go through the gateway named by the
    // meter. On both paths a link handle of 0 counts as disconnected and is refused before CmdAdd.
    if (meter->LinkType() == 1) {
      if (meter->LinkHandle() == 0) {
        const std::string reason = fmt::format("设备[{}]连接已断开", meter->SN());
        LogBusiness(fmt::format("[WS][设备]丢弃数据 - {}", reason));
        return Reject(action, reason, true);
      }
      if (meter->CmdAdd(action, body, pushIn)) {
        LogBusiness(fmt::format("[WS][设备]压入队列 - 编号[{}]", action));
        return;
      }
      LogBusiness(fmt::format("[WS]丢弃数据 - {} 编号[{}]", "[指令入队]-失败", action));
      return Reject(action, "[指令入队]-失败", true);
    }
    const auto gateway = fGateways.LocateByGatewayID(meter->GatewayID());
    if (!gateway) return Reject(action, fmt::format("未找到对应网关[{}]", meter->GatewayID()));
    if (gateway->LinkHandle() == 0) return Reject(action, fmt::format("网关[{}]连接已断开", meter->GatewayID()));
    if (gateway->CmdAdd(action, body, pushIn)) {
      LogBusiness(fmt::format("[WS][网关]压入队列 - 编号[{}]", action));
      return;
    }
    LogBusiness(fmt::format("[WS][网关]丢弃数据 - {} 编号[{}]", "[指令入队]-失败", action));
    Reject(action, "[指令入队]-失败", true);
  } catch (const std::exception& e) {
    // An exception ends this message with a log line and no 401, and does not reach the calling
    // thread.
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("TWebSocket.WSMessage Err - {}", e.what()));
  }
}

}  // namespace vantrel
