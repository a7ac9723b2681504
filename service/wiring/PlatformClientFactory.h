// Makes the WebSocket client to the platform, with the command intake as the receiver of its texts,
// and keeps the one it made last for the send worker (the core makes the client before the workers
// and frees it after them). Called by the core on the service thread; `Client` by the worker factory
// on the same thread.
#pragma once

#include <memory>
#include <string>

#include "service/core/CoreParts.h"
#include "service/wiring/ServiceObjects.h"

namespace vantrel {

class TWebSocket;

class TPlatformClientFactory {
 public:
  explicit TPlatformClientFactory(const TServiceObjects& objects) : fObjects(objects) {}

  std::unique_ptr<TPlatformClient> Make(const std::string& url, const std::string& preposeCode, TAppRunClass& core);
  // The client `core` owns, or null when it has none.
  TWebSocket* Client(const TAppRunClass& core) const;

 private:
  const TServiceObjects& fObjects;
  TWebSocket* fLast = nullptr;
};

}  // namespace vantrel
