#include "service/links/GatewayPortEvents.h"

#include <fmt/format.h>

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

void LogGateway(TQLogLevel level, std::string text) { WriteLog(GLogGateway, level, std::move(text)); }

// A line for GATAWAY.log and SYS.log alike.
void LogBoth(const std::string& text) {
  WriteLog(GLogGateway, TQLogLevel::llMessage, text);
  WriteLog(GLogSys, TQLogLevel::llMessage, text);
}

}  // namespace

THSLog* TSocketEvent_Gateway::PortLog() const { return GLogGateway; }

void TSocketEvent_Gateway::Unbind(TLinkHandle handle) { fCtx.gateways.UnbindHandle(handle); }

bool TSocketEvent_Gateway::HandleMessage(TLinkHandle handle, std::span<const std::uint8_t> message,
                                         TReceived& received) {
  if (message[0] == 'B') {
    if (HandleRegistration(handle, message)) received.registered = true;
  } else if (message[0] == 0xFF) {
    return HandleEnvelope(handle, message);
  }
  return true;
}

bool TSocketEvent_Gateway::HandleRegistration(TLinkHandle handle, std::span<const std::uint8_t> message) {
  try {
    const auto fields = SplitRegistrationText(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (fields.size() < 6) return false;
    const auto added = fCtx.gateways.Add(fields[0], fields[5], TCSVersion::TCSV_BR, handle, fCtx.reTrySendCount());
    if (!added.registered) return false;  // the registry is full and said so
    if (added.previous != 0 && added.previous != handle) {
      // Re-registration from another connection is legitimate (a gateway that reconnected before
      // its old connection was seen to close), but it also moves the gateway's commands: say so.
      const std::string line =
          fmt::format("网关SN[{}]已由新连接接管 - 原连接[SocketHandle:{} {}] 新连接[SocketHandle:{} {}]", fields[0],
                      added.previous, fPeers.AddressOf(added.previous), handle, fPeers.AddressOf(handle));
      WriteLog(GLogGateway, TQLogLevel::llWarning, line);
      WriteLog(GLogSys, TQLogLevel::llWarning, line);
    }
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
    LogBadFrame(fmt::format("接收数据-[网关数据][{}]校验失败", handle), LogBoth, [&] {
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
    if (!inFlight || !gateway->ClaimAnswer(*inFlight)) return true;
    const std::string& cmd = inFlight->action;
    if (fCtx.sendQueue.ResponseToPlat(*inFlight, 401, "网关回应 - 下行通讯失败", "")) {
      gateway->CmdFinish(*inFlight, false, 200);
    } else {
      gateway->ReleaseAnswer(*inFlight);
    }
    WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[TCP]网关回应 - 下行通讯失败 - 编号[{}]", cmd));
    return true;
  }
  const int frameLength = static_cast<int>(message[5]) - 11;
  if (frameLength < 1) return false;
  if (message.size() < 13 + static_cast<std::size_t>(frameLength)) return true;  // the check rules this out
  const auto frame = message.subspan(13, static_cast<std::size_t>(frameLength));
  std::string reason;
  if (!CheckDeviceData(frame, reason)) {
    LogBadFrame(fmt::format("接收数据-[设备数据][{}]校验失败 {}", handle, reason), LogBoth, [&] {
      return fmt::format("接收数据-[设备数据][{}]校验失败 {} - {}", handle, reason, BytesToHexStr(frame));
    });
    return true;
  }
  auto gateway = fCtx.gateways.locateByHandle(handle);
  if (gateway) gateway->SetLastLiveTime(NowDateTime(fCtx.clock));
  try {
    DecodeMeterReply(
        frame, {gateway, handle, GLogGateway, TReplyPort::Gateway, &fPeers}, fCtx,
        [](const std::string& json) {
          WriteLog(GLogBusiness, TQLogLevel::llMessage,
                   fmt::format("[TSocketEvent_Gateway.RecvBuffer]不转发数据 - 编号[{}] - {} ", "", json));
        });
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Gateway.RecvBuffer]网关回应数据处理异常 - {} ", e.what()));
  }
  return true;
}

}  // namespace vantrel
