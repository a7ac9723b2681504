#include "service/links/ConnectionEvents.h"

#include <fmt/format.h>

#include "service/core/LogFile.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

namespace vantrel {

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
    unbind(handle);
    rings.del(handle);
    WriteLog(log, TQLogLevel::llMessage, fmt::format("连接缓冲数量 {} : [{}]", ringsName, rings.Count()));
  } catch (const std::exception& e) {
    WriteLog(log, TQLogLevel::llMessage, fmt::format("OnDisAccept - Err {}", e.what()));
  }
}

}  // namespace vantrel
