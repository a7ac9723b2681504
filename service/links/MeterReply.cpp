#include "service/links/MeterReply.h"

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/LinkContext.h"
#include "service/links/Registries.h"
#include "service/platform/SendQueue.h"
#include "service/protocol/ReplyDecoder.h"

namespace vantrel {

void DecodeMeterReply(std::span<const std::uint8_t> frame, const TReplyLink& link, TLinkContext& ctx,
                      const std::function<void(const std::string& json)>& notForwarded) {
  const TGWCmd inFlight = link.entry ? link.entry->CurrCmd() : TGWCmd{};
  // Only a data-set reply reads the mask, so only then is the command's text parsed for it.
  const std::string roadMask = inFlight.Cmd.empty() || !IsDataSetReply(frame) ? std::string(kDefaultRoadMask)
                                                                               : RoadMaskOf(inFlight.Json);

  TMeterReply reply;
  try {
    reply = DecodeReply(frame, roadMask);
  } catch (const TReplyError& e) {
    if (e.Kind() != TReplyError::TKind::TooShort) throw;
    const std::string line = fmt::format("接收数据-[设备数据][{}]应答长度不足 指令[{}] - {}", link.handle, e.Command(),
                                         BytesToHexStr(frame));
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogSys, TQLogLevel::llMessage, line);
    return;
  }

  if (reply.Command == "0811") {
    ctx.devices.UpdateCollectData(FrameAddress(frame), NowDateTime(ctx.clock), reply.Json);
  }

  // The command this reply answers is the one in flight when it arrived: reading the queue a
  // second time could pick up a command dispatch has started since.
  const std::string& cmd = inFlight.Cmd;
  if (cmd.empty()) {
    notForwarded(reply.Json);
    return;
  }
  WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[TCP]转发数据 -> WS - 编号[{}] - {} ", cmd, reply.Json));
  const bool answered = reply.Json.empty() ? ctx.sendQueue.ResponseToPlat(cmd, 401, reply.Reason, "")
                                           : ctx.sendQueue.ResponseToPlat(cmd, 200, "成功", reply.Json);
  if (answered) link.entry->CmdFinish(cmd, false, 200);
}

}  // namespace vantrel
