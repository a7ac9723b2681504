/*
 * Takes a connection's raw bytes from arrival to handled messages. OnReceiveData lets Receive
 * store the bytes in the ring kept under the connection's handle and pass each message cut from it
 * to HandleMessage; the TReceived that comes back tells AfterReceive whether to mark the
 * connection registered or drop it. OnConnect must have added the ring and the peer entry before
 * that, and OnDisConnect removes them in the opposite order. The handle is the key shared by
 * rings, peer book and registry.
 */
#include "service/links/ConnectionEvents.h"

#include <fmt/format.h>

#include <functional>

#include "service/core/StopSignal.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceLogs.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

namespace {

// The handle a receive without a connection (a test's, a fuzzer's) is stored under.
constexpr TLinkHandle kNoConnection = 999999;

}  // namespace

std::string PeerText(const TConnection& connection) {
  return fmt::format("{}:{}", connection.PeerAddress(), connection.PeerPort());
}

namespace {

void OpenLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection) noexcept {
  try {
    WriteLog(log, TQLogLevel::llMessage,
             fmt::format("客户端[{}:{}] [SocketHandle:{}]已连接", connection.PeerAddress(), connection.PeerPort(),
                         connection.LinkHandle()));
    rings.add(connection.LinkHandle());
    WriteLog(log, TQLogLevel::llMessage, fmt::format("连接缓冲数量 {} : [{}]", ringsName, rings.Count()));
  } catch (const std::exception& e) {
    // Caught here because the function is noexcept: an exception leaving it would end the process,
    // not just this connection's setup.
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnAccept - Err {}", e.what()));
  }
}

void CloseLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection,
               const std::function<void(TLinkHandle)>& unbind) noexcept {
  try {
    const TLinkHandle handle = connection.LinkHandle();
    WriteLog(log, TQLogLevel::llMessage, fmt::format("客户端[SocketHandle:{}]已断开", handle));
    unbind(handle);
    rings.del(handle);
    // Counted after the removal, so the closed connection is no longer in the number, just as
    // OpenLink's count already includes the new one.
    WriteLog(log, TQLogLevel::llMessage, fmt::format("连接缓冲数量 {} : [{}]", ringsName, rings.Count()));
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnDisAccept - Err {}", e.what()));
  }
}

// After a receive's extraction: when the connection's ring still holds more than the service's
// inMaxBytes, logs one line (to `log` and SYS.log) and drops the connection. True when it did.
bool DropIfOverfull(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection) noexcept {
  try {
    const TLinkHandle handle = connection.LinkHandle();
    const auto held = static_cast<std::size_t>(rings.DataSize(handle));
    const std::size_t limit = sender.Limits().inMaxBytes;
    // Exactly the limit is still allowed: with inMaxBytes 65536, 65536 held bytes pass and 65537
    // drop the connection, logged as 64KB. Messages that HandleMessage left waiting in the ring
    // count too.
    if (held <= limit) return false;
    const std::string line = fmt::format("客户端[{}] [SocketHandle:{}]未成帧数据{}字节超过上限{}KB-断开连接",
                                         PeerText(connection), handle, held, limit / 1024);
    WriteLog(log, TQLogLevel::llMessage, line);
    WriteLog(GLogSys, TQLogLevel::llMessage, line);
    connection.Disconnect();
    return true;
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnReceiveData - Err {}", e.what()));
    return false;
  }
}

// After a receive: tells a connection that registered so; drops one whose bytes were refused (one
// line per streak, to `log` and SYS.log) or that is over its own bound (DropIfOverfull).
void AfterReceive(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection,
                  const TReceived& received) noexcept {
  try {
    if (received.registered) connection.Registered();
    // Never true together with registered: Receive reports a refusal before it has read any
    // message.
    if (!received.stored) {
      if (rings.FirstRefusalOfStreak()) {
        const std::string line =
            fmt::format("客户端[{}] [SocketHandle:{}]端口接收缓冲合计已达上限{}KB-断开连接", PeerText(connection),
                        connection.LinkHandle(), rings.HeldMax() / 1024);
        WriteLog(log, TQLogLevel::llMessage, line);
        WriteLog(GLogSys, TQLogLevel::llMessage, line);
      }
      // Outside the streak check, so later refusals drop their connections too, only without a
      // line.
      connection.Disconnect();
      return;
    }
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnReceiveData - Err {}", e.what()));
  }
  // Also reached after an exception logged above, so a failing Registered() does not skip the
  // bound check.
  DropIfOverfull(log, rings, sender, connection);
}

}  // namespace

void TPortEvents::OnConnect(TCommService& /*sender*/, TConnection& connection) {
  fPeers.Open(connection.LinkHandle(), PeerText(connection));
  OpenLink(PortLog(), fTraits.ringsName, fCtx.rings, connection);
}

void TPortEvents::OnDisConnect(TCommService& /*sender*/, TConnection& connection) {
  CloseLink(PortLog(), fTraits.ringsName, fCtx.rings, connection, [this](TLinkHandle handle) { Unbind(handle); });
  // The peer entry goes last, so the address can still be looked up while Unbind runs.
  fPeers.Close(connection.LinkHandle());
}

void TPortEvents::OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf,
                                std::int32_t ALen) {
  // Receive runs as an argument, before the body of AfterReceive, so the ring is measured with the
  // whole messages already taken out.
  AfterReceive(PortLog(), fCtx.rings, sender, connection, Receive(connection.LinkHandle(), ABuf, ALen));
}

TReceived TPortEvents::Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen) {
  TReceived received;
  // Empty input counts as stored, so it does not get the connection dropped as a refusal would.
  if (ALen <= 0 || ABuf == nullptr) return received;
  if (handle == 0) handle = kNoConnection;
  try {
    if (!fCtx.rings.WriteEx(handle, ABuf, ALen)) {
      received.stored = false;
      return received;
    }
    std::uint8_t buffer[TMRingBuffer::kWindow];
    std::int32_t length = 0;
    // One receive may complete several messages or none. Each pass reuses buffer, so the span
    // given to HandleMessage is valid only during that call.
    while (fCtx.rings.ReadEx(handle, buffer, length, fTraits.envelopes)) {
      const std::span<const std::uint8_t> message(buffer, static_cast<std::size_t>(length));
      // Returns with the flags gathered so far; unread messages stay in the ring for the loop of a
      // later receive.
      if (!HandleMessage(handle, message, received)) return received;
      // Checked after the message, so the one in hand is finished before closing stops the loop.
      if (TStopSignal::Raised(fCtx.closing)) return received;
    }
  } catch (const std::exception& e) {
    // The error ends this receive only: stored keeps its value, and a registration made by an
    // earlier message is still reported.
    WriteLog(GLogSys, TQLogLevel::llMessage,
             fmt::format("[{}.RecvBuffer]网关回应数据处理异常 - {} ", fTraits.handlerName, e.what()));
  }
  return received;
}

}  // namespace vantrel
