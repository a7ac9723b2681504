// What the application core needs of the objects it owns but that belong to other layers (the
// registries, the TCP services, the WebSocket client, the workers), and the factories that make them.
// The run (TServiceRun's MakeCoreParts) fills TCoreParts with the real layers; a factory left empty
// means that object is absent, and the core skips it wherever it would use it. Tests fill in fakes.
// Each factory is handed what it needs (the run parameters, the registries, the core's operations
// as functions), never the core itself. The core calls the factories on the service thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "service/core/CoreParts.h"
#include "service/core/RunPara.h"
#include "service/core/Types.h"
#include "service/core/WorkerThread.h"
#include "service/metrics/SiteSampler.h"

namespace vantrel {

class TGateways;
class TDevices;

enum class TLinkKind { Gateway, Device };
// The workers, in the order the core makes them; DeviceSync is the device-list synchronisation's.
enum class TWorkerKind { Task, PlatComm, WSComm, DeviceSync };

// What the core lends a worker it makes: its registries and WebSocket client (null: the parts made
// none) and its own operations, as the workers call them from their threads. Valid until the core
// has ended the worker.
struct TWorkerInputs {
  TGateways* gateways = nullptr;
  TDevices* devices = nullptr;
  TPlatformClient* platformClient = nullptr;
  // A consistent copy of the run parameters (the platform's three intervals change at run time).
  std::function<TRunPara()> runPara;
  std::function<bool(std::uint16_t, std::uint16_t, std::uint16_t)> updateRunParams;
  std::function<bool(const std::string&)> updateDeviceVer;
  // Writes on a connection of the gateway port (AGateWay) or of the device port.
  std::function<bool(bool AGateWay, TLinkHandle, std::span<const std::uint8_t>)> relayMessage;
  // Closes a connection of the device port.
  std::function<bool(TLinkHandle)> kickOff;
  // A new command identifier (the core's snowflake generator).
  std::function<std::string()> newIdentifier;
};

struct TCoreParts {
  // The gateway and device registries (with the [LIMIT] bounds of their links' queues), and loading
  // the device registry from the database.
  std::function<std::shared_ptr<TGateways>(const TRunPara& para)> makeGateways;
  std::function<std::shared_ptr<TDevices>(const TRunPara& para)> makeDevices;
  std::function<bool(TDevices&)> loadDevices;
  // Made after the registries, which the port's handlers use.
  std::function<std::unique_ptr<TLinkService>(TLinkKind kind, std::uint16_t port, const TRunPara& para,
                                              TGateways& gateways, TDevices& devices)>
      makeLinkService;
  std::function<std::unique_ptr<TPlatformClient>(const std::string& url, const std::string& preposeCode,
                                                 const TRunPara& para, TGateways& gateways, TDevices& devices)>
      makePlatformClient;
  // Makes a running worker (its pause flag clear), once the registries, the ports and the WebSocket
  // client exist; the core ends its workers before it frees anything they use.
  std::function<std::unique_ptr<TBaseThread>(TWorkerKind kind, const TRunPara& para, const TWorkerInputs& inputs)>
      makeWorker;
  // Called by the service thread once a second while the core exists: copies the state of the parts
  // (links, registries, queues, workers) into the metrics' gauges. Empty: nothing is sampled.
  std::function<void(const TSampledParts& parts)> sampleMetrics;
};

}  // namespace vantrel
