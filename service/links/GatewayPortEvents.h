// The event handlers of the gateway port: a connection opened, closed, bytes received. Gateways
// announce themselves with a registration text and then carry meter replies in envelopes; the
// handler registers them, notes down-link failures and hands each valid reply to the decoder.
// It never sends anything. The connection events are TPortEvents'; this handles the port's messages.
// The handlers run on the port's receive threads (one event at a time per connection) and keep no
// state of their own beyond what TPortEvents keeps.
#pragma once

#include <cstdint>
#include <span>

#include "service/core/Types.h"
#include "service/links/ConnectionEvents.h"
#include "service/links/LinkContext.h"

namespace vantrel {

class TSocketEvent_Gateway final : public TPortEvents {
 public:
  explicit TSocketEvent_Gateway(TLinkContext ctx)
      : TPortEvents(std::move(ctx), {"GRBuf_Gateway", "TSocketEvent_Gateway", true}) {}

 private:
  THSLog* PortLog() const override;
  void Unbind(TLinkHandle handle) override;
  bool HandleMessage(TLinkHandle handle, std::span<const std::uint8_t> message, TReceived& received) override;
  // False when the rest of the receive event must wait (an envelope too short for a frame).
  bool HandleEnvelope(TLinkHandle handle, std::span<const std::uint8_t> message);
  // True when it registered the connection.
  bool HandleRegistration(TLinkHandle handle, std::span<const std::uint8_t> message);
};

}  // namespace vantrel
