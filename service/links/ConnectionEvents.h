// The connection events both ports handle alike: a new connection is logged and gets a ring; a
// closed one is logged, its registry entry unbound and its ring freed. Errors are logged, never
// thrown. Called on the port's I/O threads.
#pragma once

#include <functional>

#include "service/core/Types.h"

namespace vantrel {

class THSLog;
class TMemoryRings;
class TConnection;

void OpenLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection) noexcept;
void CloseLink(THSLog* log, const char* ringsName, TMemoryRings& rings, TConnection& connection,
               const std::function<void(TLinkHandle)>& unbind) noexcept;

}  // namespace vantrel
