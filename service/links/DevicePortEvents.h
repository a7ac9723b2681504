// The event handlers of the device port, where meters with their own 4G link connect: a registration
// report binds the connection to the meter's entry, and every valid frame after it is a reply for
// the decoder. It never sends anything. The connection events are TPortEvents'; this handles the
// port's messages. Runs on the port's receive threads (one event at a time per connection); no state
// of its own beyond what TPortEvents keeps.
#pragma once

#include <cstdint>
#include <span>

#include "service/core/Types.h"
#include "service/links/ConnectionEvents.h"
#include "service/links/LinkContext.h"

namespace vantrel {

class TSocketEvent_Device final : public TPortEvents {
 public:
  explicit TSocketEvent_Device(TLinkContext ctx)
      : TPortEvents(std::move(ctx), {"GRBuf_Device", "TSocketEvent_Device", false}) {}

 private:
  THSLog* PortLog() const override;
  void Unbind(TLinkHandle handle) override;
  bool HandleMessage(TLinkHandle handle, std::span<const std::uint8_t> message, TReceived& received) override;
  void HandleFrame(TLinkHandle handle, std::span<const std::uint8_t> frame);
  // True when it registered the connection.
  bool HandleReport(TLinkHandle handle, std::span<const std::uint8_t> report);
};

}  // namespace vantrel
