// The process-wide objects the service's run makes before its core and frees after it, as the
// factories of the core's parts see them. Made and read on the main thread before the service thread
// starts; the references stay valid for the whole run.
#pragma once

#include <functional>

namespace vantrel {

class TSQLConnPool;
class TReadingWriter;
class TWSSendQueue;
class TReadyLinks;
class TReloadGate;
class TMemoryRings;

struct TServiceObjects {
  // Runs a procedure on the main thread (the TCP services post their procedures there).
  std::function<void(std::function<void()>)> postToMain;
  TSQLConnPool& pool;
  // Readings reach the database through the writer's thread, never on a receive thread.
  TReadingWriter& readings;
  TWSSendQueue& sendQueue;
  // Every link notes here when a command may leave at once; the task worker waits on it.
  TReadyLinks& ready;
  // Held by the task worker's passes, and by the device-list reload for its own short length.
  TReloadGate& reloadGate;
  TMemoryRings& gatewayRings;
  TMemoryRings& deviceRings;
};

}  // namespace vantrel
