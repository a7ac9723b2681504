// The connection events both ports handle alike: a new connection is logged and gets a ring; a
// closed one is logged, its registry entry unbound and its ring freed; after a receive, a connection
// whose ring holds more than the port allows without forming a message is dropped, and so is one
// whose bytes the port's rings could not take (their bound together); a connection that registered
// is told so. Errors are logged, never thrown. Called on the port's I/O threads.
#pragma once

#include <functional>
#include <string>

#include "service/core/Types.h"

namespace vantrel {

class THSLog;
class TMemoryRings;
class TConnection;
class TCommService;

// What one receive did with its bytes.
struct TReceived {
  bool stored = true;       // false: refused, the port's rings being at their bound together
  bool registered = false;  // the bytes registered the connection (a gateway, a known meter)
};

// "ip:port" of a connection's peer.
std::string PeerText(const TConnection& connection);

void OpenLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection) noexcept;
void CloseLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection,
               const std::function<void(TLinkHandle)>& unbind) noexcept;
// After a receive's extraction: when the connection's ring still holds more than the service's
// inMaxBytes, logs one line (to `log` and SYS.log) and drops the connection. True when it did.
bool DropIfOverfull(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection) noexcept;
// After a receive: tells a connection that registered so; drops one whose bytes were refused (one
// line per streak, to `log` and SYS.log) or that is over its own bound (DropIfOverfull).
void AfterReceive(THSLog* log, TMemoryRings& rings, TCommService& sender, TConnection& connection,
                  const TReceived& received) noexcept;

}  // namespace vantrel
