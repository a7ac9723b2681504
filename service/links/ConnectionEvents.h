// The connection events both ports handle alike: a new connection is logged and gets a ring; a
// closed one is logged, its registry entry unbound and its ring freed; after a receive, a connection
// whose ring holds more than the port allows without forming a message is dropped. Errors are
// logged, never thrown. Called on the port's I/O threads.
#pragma once

#include <functional>
#include <string>

#include "service/core/Types.h"

namespace vantrel {

class THSLog;
class TMemoryRings;
class TConnection;
class TCommService;

// "ip:port" of a connection's peer.
std::string PeerText(const TConnection& connection);

void OpenLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection) noexcept;
void CloseLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection,
               const std::function<void(TLinkHandle)>& unbind) noexcept;
// After a receive's extraction: when the connection's ring still holds more than the service's
// inMaxBytes, logs one line (to `log` and SYS.log) and drops the connection. True when it did.
bool DropIfOverfull(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection) noexcept;

}  // namespace vantrel
