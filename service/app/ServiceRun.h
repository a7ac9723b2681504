// TServiceRun: the composition of the service's run in one place. It makes, in this order, the
// objects the run makes before its core and frees after it: the two ring tables, SQLConnPool.log
// (rolled at 2 MiB, in the log folder's budget) and the database pool, the reading writer, the send
// queue and the replies the last run kept (taken over at once, before anything else is queued;
// what still waits when the run ends is kept for the next start, also when the start failed), the
// links' ready notices, the reload gate, the platform client factory and the [METRICS] parts; it
// frees them in the reverse order. CoreParts binds the core's parts to them (MakeCoreParts), so that
// main, the wiring and the core's start-up steps no longer each compose a part of the service.
// Made and used on the main thread, before the service thread starts and after it has ended.
#pragma once

#include <filesystem>
#include <functional>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/app/MetricsParts.h"
#include "service/app/PlatformClientFactory.h"
#include "service/app/ServiceObjects.h"
#include "service/core/LogFile.h"
#include "service/links/ReadingWriter.h"
#include "service/links/ReadyLinks.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/outbound/SendQueue.h"
#include "service/outbound/SendQueueFile.h"
#include "service/storage/ConnectionPool.h"
#include "service/transport/RingBuffers.h"

namespace vantrel {

class TAppRunClass;

class TServiceRun {
 public:
  // `postToMain` runs a procedure on the main thread (the TCP services post there). `env` and what
  // it refers to outlive the run.
  TServiceRun(const TEnvironment& env, const std::filesystem::path& home,
              std::function<void(std::function<void()>)> postToMain);
  TServiceRun(const TServiceRun&) = delete;
  TServiceRun& operator=(const TServiceRun&) = delete;

  // The core's parts bound to the run's objects; they outlive the core.
  TCoreParts CoreParts();
  // Once the core has read Config.INI (null: no core): the [LIMIT] bounds of the log folder and of
  // the reading writer, and the [METRICS] parts when a port is named.
  void Configure(const TAppRunClass* core);
  // Once the core (every producer of readings) has gone: what still waits gets iReadingStopWait.
  void StopReadings();
  // Frees the [METRICS] parts, endpoint first (after the service thread has ended).
  void EndMetrics();

 private:
  const TEnvironment fEnv;
  TMemoryRings fGatewayRings;
  TMemoryRings fDeviceRings;
  THSLog fSqlLog;
  TSQLConnPool fPool;
  TReadingWriter fReadings;
  TWSSendQueue fSendQueue;
  TKeptReplies fKeptReplies;
  TReadyLinks fReady;
  TReloadGate fReloadGate;
  const TServiceObjects fObjects;
  TPlatformClientFactory fPlatformClients;
  TMetricsParts fMetricsParts;  // empty until Configure
};

}  // namespace vantrel
