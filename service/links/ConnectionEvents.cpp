/*
 * Carries out the connection steps that the two ports share, working on a ring table keyed by
 * connection handle. OpenLink creates the ring that received bytes are written to, and CloseLink
 * unbinds the handle through the caller's function and frees the ring. AfterReceive must run once
 * the receive has extracted its messages: it acts on the TReceived result, then lets
 * DropIfOverfull measure what is left in the ring.
 */
#include "service/links/ConnectionEvents.h"

#include <fmt/format.h>

#include "service/core/LogFile.h"
#include "service/core/ServiceLogs.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

std::string PeerText(const TConnection& connection) {
  return fmt::format("{}:{}", connection.PeerAddress(), connection.PeerPort());
}

void OpenLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection) noexcept {
  try {
    WriteLog(log, TQLogLevel::llMessage,
             fmt::format("客户端[{}:{}] [SocketHandle:{}]已连接", connection.PeerAddress(), connection.PeerPort(),
                         connection.LinkHandle()));
    rings.add(connection.LinkHandle());
    WriteLog(log, TQLogLevel::llMessage, fmt::format("连接缓冲数量 {} : [{}]", ringsName, rings.Count()));
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnAccept - Err {}", e.what()));
  }
}

void CloseLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection,
               const std::function<void(TLinkHandle)>& unbind) noexcept {
  try {
    const TLinkHandle handle = connection.LinkHandle();
    WriteLog(log, TQLogLevel::llMessage, fmt::format("客户端[SocketHandle:{}]已断开", handle));
    // Unbinding comes before the ring is freed, so the registry entry has already let go of the
    // handle when its ring disappears.
    unbind(handle);
    rings.del(handle);
    WriteLog(log, TQLogLevel::llMessage, fmt::format("连接缓冲数量 {} : [{}]", ringsName, rings.Count()));
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnDisAccept - Err {}", e.what()));
  }
}

bool DropIfOverfull(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection) noexcept {
  try {
    const TLinkHandle handle = connection.LinkHandle();
    const auto held = static_cast<std::size_t>(rings.DataSize(handle));
    const std::size_t limit = sender.Limits().inMaxBytes;
    // A ring exactly at the limit is kept: with a limit of 65536 bytes, 65536 held bytes pass and
    // 65537 drop the connection, logged as 64KB.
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

void AfterReceive(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection,
                  const TReceived& received) noexcept {
  try {
    if (received.registered) connection.Registered();
    if (!received.stored) {
      // Only the log lines are limited to the first refusal of a streak; the disconnect below
      // happens at each refusal.
      if (rings.FirstRefusalOfStreak()) {
        const std::string line =
            fmt::format("客户端[{}] [SocketHandle:{}]端口接收缓冲合计已达上限{}KB-断开连接", PeerText(connection),
                        connection.LinkHandle(), rings.HeldMax() / 1024);
        WriteLog(log, TQLogLevel::llMessage, line);
        WriteLog(GLogSys, TQLogLevel::llMessage, line);
      }
      connection.Disconnect();
      return;
    }
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnReceiveData - Err {}", e.what()));
  }
  // Also reached after an exception caught above, so the connection's own bound is still checked.
  DropIfOverfull(log, rings, sender, connection);
}

}  // namespace vantrel
