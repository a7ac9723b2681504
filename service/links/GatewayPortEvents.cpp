/*
 * Turns the bytes of each gateway connection into registry bindings, command outcomes and decoded
 * meter replies. Bytes pass through the connection's ring buffer, and each message read back is
 * routed by its first byte: 'B' to registration, 0xFF to the envelope. Registration binds a serial
 * number to the link handle, and envelopes later find their gateway by that handle alone. An
 * envelope is checked first as a whole, then for its status byte, then as an inner meter frame.
 */
#include "service/links/GatewayPortEvents.h"

#include <fmt/format.h>

#include "service/core/FaultSummary.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/ConnectionEvents.h"
#include "service/links/MeterReply.h"
#include "service/links/RegistrationText.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/MeterFrames.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

namespace {

// Stands in for handle 0, which the gateway registry reads as "bound to no connection": a gateway
// added with 0 would be filed as unbound.
constexpr TLinkHandle kNoConnection = 999999;

void LogGateway(TQLogLevel level, std::string text) { WriteLog(GLogGateway, level, std::move(text)); }

// A line for GATAWAY.log and SYS.log alike.
void LogBoth(const std::string& text) {
  WriteLog(GLogGateway, TQLogLevel::llMessage, text);
  WriteLog(GLogSys, TQLogLevel::llMessage, text);
}

// The bad frames of every gateway connection, as far as they repeat.
TFaultSummary& BadFrames() {
  // One summary shared by all handler instances and created on first use; the handle inside each
  // fault text keeps the connections' counts apart.
  static TFaultSummary summary;
  return summary;
}

// A bad frame, for GATAWAY.log and SYS.log: the first few of one fault on one connection in full
// (`fullLine` formats it, hex dump included), the rest counted in one line per minute.
template <typename TFullLine>
void LogBadFrame(TClock& clock, const std::string& fault, TFullLine fullLine) {
  // The steady clock keeps the intervals right when the wall clock is set. Summaries are written
  // whether or not this frame gets its full line.
  auto verdict = BadFrames().Note(fault, clock.Steady());
  if (verdict.writeFull) LogBoth(fullLine());
  for (const std::string& line : verdict.summaries) LogBoth(line);
}

}  // namespace

void TSocketEvent_Gateway::OnConnect(TCommService& /*sender*/, TConnection& connection) {
  fPeers.Open(connection.LinkHandle(), PeerText(connection));
  OpenLink(GLogGateway, "GRBuf_Gateway", fCtx.rings, connection);
}

void TSocketEvent_Gateway::OnDisConnect(TCommService& /*sender*/, TConnection& connection) {
  // Unbinding keeps the registry entries and their queues. A gateway that has already registered
  // on a newer connection is no longer indexed under this handle, so a late close of the old one
  // leaves it bound.
  CloseLink(GLogGateway, "GRBuf_Gateway", fCtx.rings, connection, [this](TLinkHandle handle) {
    fCtx.gateways.UnbindHandle(handle);
  });
  fPeers.Close(connection.LinkHandle());
}

void TSocketEvent_Gateway::OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf,
                                         std::int32_t ALen) {
  AfterReceive(GLogGateway, fCtx.rings, sender, connection, Receive(connection.LinkHandle(), ABuf, ALen));
}

TReceived TSocketEvent_Gateway::Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen) {
  TReceived received;
  if (ALen <= 0 || ABuf == nullptr) return received;
  if (handle == 0) handle = kNoConnection;
  try {
    if (!fCtx.rings.WriteEx(handle, ABuf, ALen)) {
      received.stored = false;
      return received;
    }
    std::uint8_t buffer[TMRingBuffer::kWindow];
    std::int32_t length = 0;
    // One receive event may complete no message or several, so reading goes on until the ring
    // yields nothing more.
    while (fCtx.rings.ReadEx(handle, buffer, length, true)) {
      const std::span<const std::uint8_t> message(buffer, static_cast<std::size_t>(length));
      if (message[0] == 'B') {
        // Only ever set, so a later text that fails in the same event does not undo an earlier
        // registration.
        if (HandleRegistration(handle, message)) received.registered = true;
      } else if (message[0] == 0xFF) {
        if (!HandleEnvelope(handle, message)) return received;
      }
      // Tested after each message, so a shutdown waits for at most the one being handled.
      if (TStopSignal::Raised(fCtx.closing)) return received;
    }
  } catch (const std::exception& e) {
    // An exception that gets here ends this event's loop, but the flags already set in the result
    // are still returned.
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Gateway.RecvBuffer]网关回应数据处理异常 - {} ", e.what()));
  }
  return received;
}

bool TSocketEvent_Gateway::HandleRegistration(TLinkHandle handle, std::span<const std::uint8_t> message) {
  try {
    const auto fields = SplitRegistrationText(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    // The serial number is field 0 and the gateway ID field 5, so a text with five fields is
    // ignored.
    if (fields.size() < 6) return false;
    const auto added = fCtx.gateways.Add(fields[0], fields[5], TCSVersion::TCSV_BR, handle, fCtx.reTrySendCount());
    if (!added.registered) return false;  // the registry is full and said so
    // Previous is 0 for a new or unbound gateway and equals the handle on a repeated text. With
    // previous 17 and handle 23 the takeover is logged; with 17 and 17 it is not.
    if (added.previous != 0 && added.previous != handle) {
      // Re-registration from another connection is legitimate (a gateway that reconnected before
      // its old connection was seen to close), but it also moves the gateway's commands: say so.
      const std::string line =
          fmt::format("网关SN[{}]已由新连接接管 - 原连接[SocketHandle:{} {}] 新连接[SocketHandle:{} {}]", fields[0],
                      added.previous, fPeers.AddressOf(added.previous), handle, fPeers.AddressOf(handle));
      WriteLog(GLogGateway, TQLogLevel::llWarning, line);
      WriteLog(GLogSys, TQLogLevel::llWarning, line);
    }
    // Looked up again because Add returns no entry; the registry lock was released in between,
    // hence the null test.
    if (const auto gateway = fCtx.gateways.locateBySerialNumber(fields[0])) gateway->SetSyncClockTime(0);
    WriteLog(GLogBusiness, TQLogLevel::llMessage,
             fmt::format("[TCP]收到网关上报信息 - SN[{}] ID[{}]", fields[0], fields[5]));
    return true;
  } catch (const std::exception& e) {
    // The registration is lost with the failure (the gateway registers again on its next text):
    // said once, and the messages behind it are still read.
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Gateway.RecvBuffer]网关上报信息处理异常 - Handle[{}] - {} ", handle, e.what()));
  } catch (...) {
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Gateway.RecvBuffer]网关上报信息处理异常 - Handle[{}]", handle));
  }
  return false;
}

bool TSocketEvent_Gateway::HandleEnvelope(TLinkHandle handle, std::span<const std::uint8_t> message) {
  if (!CheckGatewayData(message)) {
    // The fault text leaves out the bytes, so different bad frames on one connection count as the
    // same fault; the hex dump is built only when a full line is due.
    LogBadFrame(fCtx.clock, fmt::format("接收数据-[网关数据][{}]校验失败", handle), [&] {
      return fmt::format("接收数据-[网关数据][{}]校验失败 - {}", handle, BytesToHexStr(message));
    });
    return true;
  }
  if (GLogGateway != nullptr && GLogGateway->Accepts(TQLogLevel::llDebug)) {
    LogGateway(TQLogLevel::llDebug, fmt::format("接收数据-[网关数据][{}] - {}", handle, BytesToHexStr(message)));
  }
  if (message[8] != 0x00) {
    // The gateway could not reach the meter: the command in flight has failed.
    const auto gateway = fCtx.gateways.locateByHandle(handle);
    const TCommandPtr inFlight = gateway ? gateway->InFlightCommand() : nullptr;
    // The claim comes before the 401 is sent, so when it is refused this path neither answers nor
    // finishes the command.
    if (!inFlight || !gateway->ClaimAnswer(inFlight->action)) return true;
    // A reference into the command, so inFlight must stay in scope until the last log line.
    const std::string& cmd = inFlight->action;
    if (fCtx.sendQueue.ResponseToPlat(*inFlight, 401, "网关回应 - 下行通讯失败", "")) {
      gateway->CmdFinish(cmd, false, 200);
    } else {
      // The platform did not get the answer, so the command is left unfinished and the claim is
      // given back.
      gateway->ReleaseAnswer(cmd);
    }
    WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[TCP]网关回应 - 下行通讯失败 - 编号[{}]", cmd));
    return true;
  }
  // With byte 5 at 27 the frame is 16 bytes from offset 13, and the message needs 29. A value of
  // 11 or less gives zero or a negative length, which must be rejected before the cast to size_t
  // below.
  const int frameLength = static_cast<int>(message[5]) - 11;
  if (frameLength < 1) return false;
  if (message.size() < 13 + static_cast<std::size_t>(frameLength)) return true;  // the check rules this out
  const auto frame = message.subspan(13, static_cast<std::size_t>(frameLength));
  std::string reason;
  if (!CheckDeviceData(frame, reason)) {
    LogBadFrame(fCtx.clock, fmt::format("接收数据-[设备数据][{}]校验失败 {}", handle, reason), [&] {
      return fmt::format("接收数据-[设备数据][{}]校验失败 {} - {}", handle, reason, BytesToHexStr(frame));
    });
    return true;
  }
  auto gateway = fCtx.gateways.locateByHandle(handle);
  // Only a valid meter frame counts as a sign of life; failure envelopes return earlier. Without a
  // registered gateway the reply is still decoded, with a null gateway.
  if (gateway) gateway->SetLastLiveTime(NowDateTime(fCtx.clock));
  try {
    DecodeMeterReply(
        frame, {gateway, handle, GLogGateway, TReplyPort::Gateway, &fPeers}, fCtx,
        [](const std::string& json) {
          WriteLog(GLogBusiness, TQLogLevel::llMessage,
                   fmt::format("[TSocketEvent_Gateway.RecvBuffer]不转发数据 - 编号[{}] - {} ", "", json));
        });
  } catch (const std::exception& e) {
    // Caught here rather than in Receive, so that one reply that fails to decode does not stop the
    // messages behind it.
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Gateway.RecvBuffer]网关回应数据处理异常 - {} ", e.what()));
  }
  return true;
}

}  // namespace vantrel
