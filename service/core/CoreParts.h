// What the application core needs of the objects it owns but that belong to other layers (the
// registries, the TCP services, the WebSocket client, the workers), and the factories that make them. The program
// (main) fills TCoreParts with the real layers; a factory left empty means that object is absent,
// and the core skips it wherever it would use it. Tests fill in fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "service/core/Types.h"
#include "service/core/WorkerThread.h"

namespace vantrel {

struct TRunPara;
class TAppRunClass;
class TGateways;
class TDevices;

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

enum class TLinkKind { Gateway, Device };
// The workers, in the order the core makes them; DeviceSync is the device-list synchronisation's.
enum class TWorkerKind { Task, PlatComm, WSComm, DeviceSync };

struct TCoreParts {
  // The gateway and device registries, and loading the device registry from the database.
  std::function<std::shared_ptr<TGateways>()> makeGateways;
  std::function<std::shared_ptr<TDevices>()> makeDevices;
  std::function<bool(TDevices&)> loadDevices;
  // Made after the registries, so the port's handlers can reach them through `core`.
  std::function<std::unique_ptr<TLinkService>(TLinkKind kind, std::uint16_t port, TAppRunClass& core)>
      makeLinkService;
  std::function<std::unique_ptr<TPlatformClient>(const std::string& url, const std::string& preposeCode,
                                                 TAppRunClass& core)>
      makePlatformClient;
  // Makes a running worker (its pause flag clear), once the registries, the ports and the WebSocket
  // client exist; the core ends its workers before it frees anything they use.
  std::function<std::unique_ptr<TBaseThread>(TWorkerKind kind, const TRunPara& para, TAppRunClass& core)> makeWorker;
  // Called by the service thread once a second while the core exists: copies the state of the parts
  // (links, registries, queues, workers) into the metrics' gauges. Empty: nothing is sampled.
  std::function<void(TAppRunClass& core)> sampleMetrics;
};

}  // namespace vantrel
