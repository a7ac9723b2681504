// The event handlers of the device port, where meters with their own 4G link connect: a registration
// report binds the connection to the meter's entry, and every valid frame after it is a reply for
// the decoder. It never sends anything. Runs on the port's receive threads (one event at a time per
// connection); no state of its own beyond the context.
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

class TSocketEvent_Device {
 public:
  explicit TSocketEvent_Device(TLinkContext ctx) : fCtx(std::move(ctx)) {}

  void OnConnect(TCommService& sender, TConnection& connection);
  void OnDisConnect(TCommService& sender, TConnection& connection);
  void OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf, std::int32_t ALen);

  // The receive path for bytes of connection `handle`.
  TReceived Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen);

 private:
  void HandleFrame(TLinkHandle handle, std::span<const std::uint8_t> frame);
  // True when it registered the connection.
  bool HandleReport(TLinkHandle handle, std::span<const std::uint8_t> report);

  TLinkContext fCtx;
  TPeerBook fPeers;
};

}  // namespace vantrel
