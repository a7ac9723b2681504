// Makes the WebSocket client to the platform, with the command intake as the receiver of its texts,
// and keeps the one it made last for the send worker (the core makes the client before the workers
// and frees it after them). Called by the core on the service thread; `Client` by the worker factory
// on the same thread.
#pragma once

#include <memory>
#include <string>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/app/ServiceObjects.h"

namespace vantrel {

class TWebSocket;

class TPlatformClientFactory {
 public:
  TPlatformClientFactory(const TEnvironment& env, const TServiceObjects& objects) : fEnv(env), fObjects(objects) {}

  std::unique_ptr<TPlatformClient> Make(const std::string& url, const std::string& preposeCode, const TRunPara& para,
                                        TGateways& gateways, TDevices& devices);
  // The client `owned` (the core's) when this factory made it, else null.
  TWebSocket* Client(const TPlatformClient* owned) const;

 private:
  const TEnvironment fEnv;
  const TServiceObjects& fObjects;
  TWebSocket* fLast = nullptr;
};

}  // namespace vantrel
