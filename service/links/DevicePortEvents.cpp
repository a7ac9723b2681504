#include "service/links/DevicePortEvents.h"

#include <fmt/format.h>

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

void LogDevice(TQLogLevel level, std::string text) { WriteLog(GLogDevice, level, std::move(text)); }

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

THSLog* TSocketEvent_Device::PortLog() const { return GLogDevice; }

void TSocketEvent_Device::Unbind(TLinkHandle handle) { fCtx.devices.UnbindHandle(handle); }

bool TSocketEvent_Device::HandleMessage(TLinkHandle handle, std::span<const std::uint8_t> message,
                                        TReceived& received) {
  if (message[0] == 0x68) {
    HandleFrame(handle, message);
  } else if (message[0] == 0x98) {
    if (HandleReport(handle, message)) received.registered = true;
  } else {
    LogBadFrame(fmt::format("未能识别的指令 handle:{}", handle), LogBusiness,
                [&] { return fmt::format("未能识别的指令 handle:{} - {}", handle, BytesToHexStr(message)); });
  }
  return true;
}

void TSocketEvent_Device::HandleFrame(TLinkHandle handle, std::span<const std::uint8_t> frame) {
  std::string reason;
  if (!CheckDeviceData(frame, reason)) {
    LogBadFrame(
        fmt::format("接收数据-[设备数据][{}]校验失败 {}", handle, reason),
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
