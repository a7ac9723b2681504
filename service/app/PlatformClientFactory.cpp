/*
 * Connects the platform's WebSocket client to the command intake on one side and to the send queue
 * on the other. Incoming texts go to the intake through onMessage, and a new connection wakes the
 * queue through onConnected. The core owns the client; the factory keeps a plain pointer to it.
 */
#include "service/app/PlatformClientFactory.h"

#include <utility>

#include "service/outbound/SendQueue.h"
#include "service/platform/CommandIntake.h"
#include "service/platform/WebSocketClient.h"

namespace vantrel {

std::unique_ptr<TPlatformClient> TPlatformClientFactory::Make(const std::string& url, const std::string& preposeCode,
                                                              const TRunPara& para, TGateways& gateways,
                                                              TDevices& devices) {
  TWSSendQueue& sendQueue = fObjects.sendQueue;
  // Shared with the onMessage callback, which keeps the intake alive after this function returns.
  auto intake = std::make_shared<TCommandIntake>(gateways, devices, sendQueue, preposeCode,
                                                 static_cast<std::size_t>(para.Limits.iCmdDataMaxKB) * 1024);
  TWebSocket::TOptions options;
  options.url = url;
  options.platSN = preposeCode;
  options.tls = {para.sTLS_CAFile, para.bTLS_Verify};
  options.proxy = para.sWS_Proxy;
  options.metrics = &fEnv.metrics;
  const TStopSignal* closing = &fEnv.closing;
  options.onMessage = [intake, closing](const std::string& text) {
    // Once closing is raised, texts are dropped here, so no new command enters during the
    // teardown.
    if (!closing->Raised()) intake->WSMessage(text);
  };
  // Replies held while the link was down leave as soon as it is up.
  options.onConnected = [&sendQueue] { sendQueue.NotifyQueued(); };
  auto client = std::make_unique<TWebSocket>(std::move(options), fEnv.clock);
  fLast = client.get();
  return client;
}

TWebSocket* TPlatformClientFactory::Client(const TPlatformClient* owned) const {
  // Comparing addresses gives back the TWebSocket type without a downcast.
  return owned != nullptr && owned == fLast ? fLast : nullptr;
}

}  // namespace vantrel
