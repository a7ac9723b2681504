#include "service/links/MeterReply.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "service/core/FaultSummary.h"
#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"
#include "service/links/LinkContext.h"
#include "service/links/PeerBook.h"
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

// The link a reply's meter is reached through, when the reply did not come on it: the text naming
// that link for the refusal line. Nothing when the reply came on its meter's link.
std::optional<std::string> MeterLinkElsewhere(const std::string& address, const TReplyLink& link,
                                              TLinkContext& ctx) {
  const TDeviceItemPtr meter = ctx.devices.LocateBySN(address);
  if (!meter) {
    // No meter of the device list: only a broadcast's reply, and only on a registered link.
    if (address == kBroadcastAddr) {
      if (link.entry) return std::nullopt;
      return std::string("广播地址 - 仅限已登记的链路");
    }
    return std::string("不在设备列表");
  }
  switch (meter->LinkType()) {
    case TLinkType::Gateway: {
      const std::string& id = meter->GatewayID();
      const bool here = link.port == TReplyPort::Gateway && ctx.gateways.HandleReachesGatewayID(link.handle, id);
      if (here) return std::nullopt;
      const TGatewayItemPtr gateway = ctx.gateways.LocateByGatewayID(id);
      const TLinkHandle at = gateway ? gateway->LinkHandle() : 0;
      return at != 0 ? fmt::format("网关[{}] SocketHandle:{}", id, at) : fmt::format("网关[{}] 未连接", id);
    }
    case TLinkType::Own4G: {
      const TLinkHandle at = meter->LinkHandle();
      if (link.port == TReplyPort::Device && at == link.handle) return std::nullopt;
      return at != 0 ? fmt::format("4G SocketHandle:{}", at) : std::string("4G 未登记");
    }
    case TLinkType::Unread:
      break;
  }
  return std::string("无 - 设备记录不完整");
}

// The refused replies of each port's connections, as far as they repeat (a stranger's flood).
TFaultSummary& RefusedReplies(TReplyPort port) {
  static TFaultSummary gatewayPort, devicePort;
  return port == TReplyPort::Gateway ? gatewayPort : devicePort;
}

// A reply that did not come on its meter's link: counted, and one line in the port's log and
// Business.log naming the connection it came on and the link its meter is reached through. The
// first few of one connection in full (with the frame), the rest counted in one line a minute.
void LogRefusedReply(std::span<const std::uint8_t> frame, const std::string& address, const TReplyLink& link,
                     const std::string& meterLink, TLinkContext& ctx) {
  const std::string fault =
      fmt::format("[TCP]应答不在该表链路 - 丢弃 - 收到于{}[SocketHandle:{}]",
                  link.port == TReplyPort::Gateway ? "网关端口" : "设备端口", link.handle);
  if (ctx.metrics != nullptr) {
    ctx.metrics->Port(link.port == TReplyPort::Gateway ? metrics::TPortIndex::Gateway : metrics::TPortIndex::Device)
        .repliesRefused.Add();
  }
  const TFaultSummary::TVerdict verdict = RefusedReplies(link.port).Note(fault, ctx.clock.Steady());
  auto write = [&](const std::string& line) {
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
  };
  if (verdict.writeFull) {
    write(fmt::format("{} 来自[{}] 表号[{}] 该表链路[{}] - {}", fault,
                      link.peers != nullptr ? link.peers->AddressOf(link.handle) : std::string("?"), address,
                      meterLink, BytesToHexStr(frame)));
  }
  for (const std::string& line : verdict.summaries) write(line);
}

}  // namespace

void DecodeMeterReply(std::span<const std::uint8_t> frame, const TReplyLink& link, TLinkContext& ctx,
                      const std::function<void(const std::string& json)>& notForwarded) {
  // Only the link its meter is reached through speaks for a meter: anything else could write any
  // meter's reading, or answer a command, from any connection.
  const std::string address = FrameAddress(frame);
  if (const std::optional<std::string> meterLink = MeterLinkElsewhere(address, link, ctx)) {
    LogRefusedReply(frame, address, link, *meterLink, ctx);
    return;
  }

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
    ctx.devices.UpdateCollectData(address, NowDateTime(ctx.clock), reply.Json);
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
    const std::string line = fmt::format(
        "[TCP]应答与在途指令不符 - 不转发 - 编号[{}] 表号[{}] 指令[{}] - 应答 表号[{}] 指令[{}] - {}", cmd,
        inFlight->meter, inFlight->code, address, reply.Command.empty() ? reply.Reason : reply.Command,
        reply.Json);
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
    return;
  }
  // Dispatch may have given the command up since it was read above (or a reload taken it away):
  // then it has had its answer, and this reply is a late one.
  if (!link.entry->ClaimAnswer(*inFlight)) {
    const std::string line = fmt::format("[TCP]应答晚于指令结束 - 不转发 - 编号[{}] - {}", cmd, reply.Json);
    WriteLog(link.log, TQLogLevel::llMessage, line);
    WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
    return;
  }
  WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[TCP]转发数据 -> WS - 编号[{}] - {} ", cmd, reply.Json));
  if (const std::optional<TDateTime> sent = link.entry->InFlightSendTime(); sent && *sent > 0 && ctx.metrics != nullptr) {
    ctx.metrics->roundTrip.Observe((NowDateTime(ctx.clock) - *sent) * 86400.0);
  }
  const bool answered = reply.Json.empty() ? ctx.sendQueue.ResponseToPlat(*inFlight, 401, reply.Reason, "")
                                           : ctx.sendQueue.ResponseToPlat(*inFlight, 200, "成功", reply.Data());
  if (answered) {
    link.entry->CmdFinish(*inFlight, false, 200);
  } else {
    link.entry->ReleaseAnswer(*inFlight);
  }
}

}  // namespace vantrel
