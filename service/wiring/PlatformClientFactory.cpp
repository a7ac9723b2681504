#include "service/wiring/PlatformClientFactory.h"

#include <utility>

#include "service/core/AppCore.h"
#include "service/outbound/SendQueue.h"
#include "service/platform/CommandIntake.h"
#include "service/platform/WebSocketClient.h"

namespace vantrel {

std::unique_ptr<TPlatformClient> TPlatformClientFactory::Make(const std::string& url, const std::string& preposeCode,
                                                              TAppRunClass& core) {
  const TRunPara para = core.RunPara();
  TWSSendQueue& sendQueue = fObjects.sendQueue;
  auto intake = std::make_shared<TCommandIntake>(*core.Gateways(), *core.Devices(), sendQueue, preposeCode,
                                                 static_cast<std::size_t>(para.Limits.iCmdDataMaxKB) * 1024);
  TWebSocket::TOptions options;
  options.url = url;
  options.platSN = preposeCode;
  options.tls = {para.sTLS_CAFile, para.bTLS_Verify};
  options.proxy = para.sWS_Proxy;
  options.onMessage = [intake](const std::string& text) {
    if (!GAppClosing) intake->WSMessage(text);
  };
  // Replies held while the link was down leave as soon as it is up.
  options.onConnected = [&sendQueue] { sendQueue.NotifyQueued(); };
  auto client = std::make_unique<TWebSocket>(std::move(options));
  fLast = client.get();
  return client;
}

TWebSocket* TPlatformClientFactory::Client(const TAppRunClass& core) const {
  const TPlatformClient* owned = core.WebSocket();
  return owned != nullptr && owned == fLast ? fLast : nullptr;
}

}  // namespace vantrel
