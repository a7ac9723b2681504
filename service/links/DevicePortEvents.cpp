#include "service/links/DevicePortEvents.h"

#include <fmt/format.h>

#include "service/core/FaultSummary.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/ConnectionEvents.h"
#include "service/links/MeterReply.h"
#include "service/links/Registries.h"
#include "service/protocol/MeterFrames.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

namespace {

// Used by Receive in place of handle 0, because a link entry holding 0 is not bound to a
// connection.
constexpr TLinkHandle kNoConnection = 999999;

void LogDevice(TQLogLevel level, std::string text) { WriteLog(GLogDevice, level, std::move(text)); }

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

// The bad messages of every meter connection, as far as they repeat.
TFaultSummary& BadFrames() {
  // Created on first use and shared by every handler object and receive thread; the handle inside
  // the fault text keeps connections apart.
  static TFaultSummary summary;
  return summary;
}

// A bad message: the first few of one fault on one connection in full (`fullLine` formats it, hex
// dump included) through `write`, the rest counted in one line per minute.
template <typename TWrite, typename TFullLine>
void LogBadFrame(TClock& clock, const std::string& fault, TWrite write, TFullLine fullLine) {
  // The fault text is the key for counting repeats, so it must not contain the message bytes, or
  // each bad message would count as a new fault. The hex dump is formatted only when the full line
  // is to be written.
  auto verdict = BadFrames().Note(fault, clock.Steady());
  if (verdict.writeFull) write(fullLine());
  for (const std::string& line : verdict.summaries) write(line);
}

}  // namespace

void TSocketEvent_Device::OnConnect(TCommService& /*sender*/, TConnection& connection) {
  // The address is noted first, so it is there for a takeover line as soon as the connection can
  // deliver a report.
  fPeers.Open(connection.LinkHandle(), PeerText(connection));
  OpenLink(GLogDevice, "GRBuf_Device", fCtx.rings, connection);
}

void TSocketEvent_Device::OnDisConnect(TCommService& /*sender*/, TConnection& connection) {
  CloseLink(GLogDevice, "GRBuf_Device", fCtx.rings, connection, [this](TLinkHandle handle) {
    fCtx.devices.UnbindHandle(handle);
  });
  // Closed last: while the entry is still bound to this handle, a meter taking over from another
  // connection may ask for the old address.
  fPeers.Close(connection.LinkHandle());
}

void TSocketEvent_Device::OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf,
                                        std::int32_t ALen) {
  // Receive runs first, as an argument, so AfterReceive sees only the bytes that formed no
  // complete message.
  AfterReceive(GLogDevice, fCtx.rings, sender, connection, Receive(connection.LinkHandle(), ABuf, ALen));
}

TReceived TSocketEvent_Device::Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen) {
  TReceived received;
  // Nothing to store is not a refusal: stored stays true and the connection is not dropped.
  if (ALen <= 0 || ABuf == nullptr) return received;
  if (handle == 0) handle = kNoConnection;
  try {
    if (!fCtx.rings.WriteEx(handle, ABuf, ALen)) {
      received.stored = false;
      return received;
    }
    std::uint8_t buffer[TMRingBuffer::kWindow];
    std::int32_t length = 0;
    // One receive may complete several messages or none; an incomplete one stays in the ring until
    // more bytes arrive.
    while (fCtx.rings.ReadEx(handle, buffer, length, false)) {
      const std::span<const std::uint8_t> message(buffer, static_cast<std::size_t>(length));
      if (message[0] == 0x68) {
        HandleFrame(handle, message);
      } else if (message[0] == 0x98) {
        if (HandleReport(handle, message)) received.registered = true;
      } else {
        LogBadFrame(fCtx.clock, fmt::format("未能识别的指令 handle:{}", handle), LogBusiness,
                    [&] { return fmt::format("未能识别的指令 handle:{} - {}", handle, BytesToHexStr(message)); });
      }
    }
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Device.RecvBuffer]网关回应数据处理异常 - {} ", e.what()));
  }
  return received;
}

void TSocketEvent_Device::HandleFrame(TLinkHandle handle, std::span<const std::uint8_t> frame) {
  std::string reason;
  if (!CheckDeviceData(frame, reason)) {
    LogBadFrame(
        fCtx.clock, fmt::format("接收数据-[设备数据][{}]校验失败 {}", handle, reason),
        [](const std::string& line) {
          LogDevice(TQLogLevel::llMessage, line);
          WriteLog(GLogSys, TQLogLevel::llMessage, line);
        },
        [&] { return fmt::format("接收数据-[设备数据][{}]校验失败 {} - {}", handle, reason, BytesToHexStr(frame)); });
    return;
  }
  if (GLogDevice != nullptr && GLogDevice->Accepts(TQLogLevel::llDebug)) {
    LogDevice(TQLogLevel::llDebug, fmt::format("接收数据-[设备数据][{}] - {}", handle, BytesToHexStr(frame)));
  }
  auto meter = fCtx.devices.locateByHandle(handle);
  if (meter) meter->SetLastLiveTime(NowDateTime(fCtx.clock));
  try {
    DecodeMeterReply(frame, {meter, handle, GLogDevice, TReplyPort::Device, &fPeers}, fCtx,
                     [handle](const std::string& json) {
                       LogBusiness(fmt::format(
                           "[TSocketEvent_Device.RecvBuffer]不转发数据 - Handle[{}] - {} ", handle, json));
                     });
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Device.RecvBuffer]网关回应数据处理异常 - {} ", e.what()));
  }
}

bool TSocketEvent_Device::HandleReport(TLinkHandle handle, std::span<const std::uint8_t> report) {
  try {
    const std::string hex = BytesToHexStr(report);
    if (hex.size() < 12) return false;
    const std::string sn = hex.substr(0, 12);
    LogBusiness(fmt::format("[TCP]收到电表终端上报信息 - SN[{}]", sn));
    const auto meter = fCtx.devices.LocateBySN(sn);
    // A meter the device list does not know is not registered: its connection is closed at the
    // registration time-out, and it reports again on its next connection, when it may be known.
    if (!meter) return false;
    const TLinkHandle previous = meter->ExchangeLinkHandle(handle);
    fCtx.devices.NoteBinding(handle, meter);
    if (previous != 0 && previous != handle) {
      // A meter that reconnected reports again from its new connection; the commands follow it.
      const std::string line =
          fmt::format("电表SN[{}]已由新连接接管 - 原连接[SocketHandle:{} {}] 新连接[SocketHandle:{} {}]", sn, previous,
                      fPeers.AddressOf(previous), handle, fPeers.AddressOf(handle));
      LogDevice(TQLogLevel::llWarning, line);
      WriteLog(GLogSys, TQLogLevel::llWarning, line);
    }
    return true;
  } catch (const std::exception& e) {
    // The report is lost with the failure (the meter reports again on its next connection): said
    // once, and the messages behind it are still read.
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Device.RecvBuffer]电表上报信息处理异常 - Handle[{}] - {} ", handle, e.what()));
  } catch (...) {
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[TSocketEvent_Device.RecvBuffer]电表上报信息处理异常 - Handle[{}]", handle));
  }
  return false;
}

}  // namespace vantrel
