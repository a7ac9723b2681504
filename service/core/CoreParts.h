// The two interfaces through which the application drives the objects of other layers that it owns
// and starts and stops: a listening TCP service (the gateway port or the device port) and the
// WebSocket client to the platform. The transport and platform layers implement them; the application
// (service/app) makes them through its factories. Start and Stop run on the service thread;
// RelayMessage and KickOff on the task worker's.
#pragma once

#include <cstdint>
#include <span>

#include "service/core/Types.h"

namespace vantrel {

// A listening TCP service (the gateway port or the device port).
class TLinkService {
 public:
  virtual ~TLinkService() = default;
  virtual void Start() = 0;  // starts listening; the outcome is logged by the service
  virtual void Stop() = 0;   // closes the listener and every connection
  // Hands `data` to the connection `handle`; false when no such connection exists.
  virtual bool RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) = 0;
  // Closes the connection `handle` (dispatch drops a meter link that stopped answering); false when
  // no such connection exists. A service that cannot close connections keeps the default.
  virtual bool KickOff(TLinkHandle /*handle*/) { return false; }
};

// The WebSocket client to the platform.
class TPlatformClient {
 public:
  virtual ~TPlatformClient() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace vantrel
