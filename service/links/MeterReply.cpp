#include "service/links/MeterReply.h"

#include <algorithm>

#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceLogs.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"
#include "service/links/LinkContext.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/MeterFrames.h"
#include "service/protocol/ReplyDecoder.h"

namespace vantrel {

namespace {

// True when the frame comes from the meter the command addressed: its address bytes are the ones the
// command's frame was built with.
bool FromMeter(std::span<const std::uint8_t> frame, const std::string& meter) {
  if (meter.size() != 12 || frame.size() < 7) return false;
  std::uint8_t address[6];
  TElectricityMeter::EncodeAddress(meter, address);
  return std::equal(address, address + 6, frame.begin() + 1);
}

}  // namespace

void DecodeMeterReply(std::span<const std::uint8_t> frame, const TReplyLink& link, TLinkContext& ctx,
                      const std::function<void(const std::string& json)>& notForwarded) {
  // What the command in flight expects of its reply is read from the command, parsed when it was queued.
  const TCommandPtr inFlight = link.entry ? link.entry->InFlightCommand() : nullptr;
  const bool rightMeter = inFlight && (inFlight->broadcast || FromMeter(frame, inFlight->meter));

  TMeterReply reply;
  try {
    // The command's road mask says how to read a data set of its own meter only.
    reply = DecodeReply(frame, rightMeter ? std::string_view(inFlight->roadMask) : kDefaultRoadMask);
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
  if (!inFlight) {
    notForwarded(reply.Json);
    return;
  }
  const std::string& cmd = inFlight->action;
  // A reply answers the command in flight only when it comes from the command's meter and, where its
  // kind is known, is a reply to that command. Anything else (a late reply to a command given up, a
  // meter speaking out of turn) answers nothing: the command waits for its own reply or its time-out.
  if (!rightMeter || (!inFlight->broadcast && !reply.Command.empty() && !SameTextNoCase(reply.Command, inFlight->code))) {
    const std::string line =
        fmt::format("[TCP]应答与在途指令不符 - 不转发 - 编号[{}] 表号[{}] 指令[{}] - 应答 表号[{}] 指令[{}] - {}", cmd,
                    inFlight->meter, inFlight->code, FrameAddress(frame),
                    reply.Command.empty() ? reply.Reason : reply.Command, reply.Json);
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
    return;
  }
  // Dispatch may have given the command up since it was read above (or a reload taken it away):
  // then it has had its answer, and this reply is a late one.
  if (!link.entry->ClaimAnswer(cmd)) {
    const std::string line = fmt::format("[TCP]应答晚于指令结束 - 不转发 - 编号[{}] - {}", cmd, reply.Json);
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
    return;
  }
  WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[TCP]转发数据 -> WS - 编号[{}] - {} ", cmd, reply.Json));
  if (const std::optional<TDateTime> sent = link.entry->InFlightSendTime(); sent && *sent > 0) {
    metrics::ServiceMetrics().roundTrip.Observe((NowDateTime(ctx.clock) - *sent) * 86400.0);
  }
  const bool answered = reply.Json.empty() ? ctx.sendQueue.ResponseToPlat(*inFlight, 401, reply.Reason, "")
                                           : ctx.sendQueue.ResponseToPlat(*inFlight, 200, "成功", reply.Json);
  if (answered) {
    link.entry->CmdFinish(cmd, false, 200);
  } else {
    link.entry->ReleaseAnswer(cmd);
  }
}

}  // namespace vantrel
