// The event handlers of the gateway port: a connection opened, closed, bytes received. Gateways
// announce themselves with a registration text and then carry meter replies in envelopes; the
// handler registers them, notes down-link failures and hands each valid reply to the decoder.
// It never sends anything. The handlers run on the port's receive threads (one event at a time per
// connection) and keep no state of their own beyond the context and the peer address of each open
// connection.
#pragma once

#include <cstdint>
#include <span>

#include "service/core/Types.h"
#include "service/links/ConnectionEvents.h"
#include "service/links/LinkContext.h"
#include "service/links/PeerBook.h"

namespace vantrel {

class TCommService;
class TConnection;

class TSocketEvent_Gateway {
 public:
  explicit TSocketEvent_Gateway(TLinkContext ctx) : fCtx(std::move(ctx)) {}

  void OnConnect(TCommService& sender, TConnection& connection);
  void OnDisConnect(TCommService& sender, TConnection& connection);
  void OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf, std::int32_t ALen);

  // The receive path for bytes of connection `handle` (what OnReceiveData does).
  TReceived Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen);

 private:
  // False when the rest of the receive event must wait (an envelope too short for a frame).
  bool HandleEnvelope(TLinkHandle handle, std::span<const std::uint8_t> message);
  // True when it registered the connection.
  bool HandleRegistration(TLinkHandle handle, std::span<const std::uint8_t> message);

  TLinkContext fCtx;
  TPeerBook fPeers;
};

}  // namespace vantrel
