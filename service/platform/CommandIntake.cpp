#include "service/platform/CommandIntake.h"

#include <utility>

#include <fmt/format.h>

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/Command.h"
#include "service/protocol/CommandTable.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

namespace {

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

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
  ContractDone("TWebSocket.WSMessage", [&] { Take(text); });
}

void TCommandIntake::Take(const std::string& text) {
  LogBusiness(fmt::format("[WS]收到数据 - {}", text));
  auto json = ParseJson(text);
  if (!json || !json->is_object()) {
    LogBusiness("[WS]丢弃数据 - 不是JSON");
    return;
  }
  const std::string action = JsonText(*json, "action");
  const TJson* data = JsonMember(*json, "data");
  if (data == nullptr) return Reject(action, "JSON缺少[data]");
  // The compacted data text: what the link's queue lists and the log lines print.
  std::string body = RemoveLineBreaks([&] {
    std::string t = data->dump(-1, ' ', false, TJson::error_handler_t::replace);
    const auto first = t.find_first_not_of(" \t\r\n");
    const auto last = t.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string{} : t.substr(first, last - first + 1);
  }());
  // A platform must not make a link hold what no meter command needs.
  if (body.size() > fMaxDataBytes) {
    return Reject(action, fmt::format("[data]过长[{}字节] - 上限[{}字节]", body.size(), fMaxDataBytes));
  }
  const std::string preposeCode = JsonText(*json, "preposeCode");
  // The command is made here once: its parameters, its meter, its code and its kind travel with it.
  const TCommandPtr command = MakeCommand(action, std::move(body), std::move((*json)["data"]));
  if (preposeCode != fPlat_SN) return Reject(action, "前置编号不一致");
  if (command->kind == nullptr || command->kind->description.empty()) {
    return Reject(action, fmt::format("指令[{}]暂不支持", command->code));
  }
  const bool pushIn = action.compare(0, 3, "SYN") != 0;

  const auto meter = fDevices.LocateBySN(command->meter);
  if (!meter) return Reject(action, fmt::format("未找到对应终端[{}]", command->meter));
  if (meter->LinkType() == TLinkType::Own4G) {
    if (meter->LinkHandle() == 0) {
      const std::string reason = fmt::format("设备[{}]连接已断开", meter->SN());
      LogBusiness(fmt::format("[WS][设备]丢弃数据 - {}", reason));
      return Reject(action, reason, true);
    }
    if (meter->CmdAdd(command, pushIn)) {
      LogBusiness(fmt::format("[WS][设备]压入队列 - 编号[{}]", action));
      return;
    }
    LogBusiness(fmt::format("[WS]丢弃数据 - {} 编号[{}]", "[指令入队]-失败", action));
    return Reject(action, "[指令入队]-失败", true);
  }
  const auto gateway = fGateways.LocateByGatewayID(meter->GatewayID());
  if (!gateway) return Reject(action, fmt::format("未找到对应网关[{}]", meter->GatewayID()));
  if (gateway->LinkHandle() == 0) return Reject(action, fmt::format("网关[{}]连接已断开", meter->GatewayID()));
  if (gateway->CmdAdd(command, pushIn)) {
    LogBusiness(fmt::format("[WS][网关]压入队列 - 编号[{}]", action));
    return;
  }
  LogBusiness(fmt::format("[WS][网关]丢弃数据 - {} 编号[{}]", "[指令入队]-失败", action));
  Reject(action, "[指令入队]-失败", true);
}

}  // namespace vantrel
