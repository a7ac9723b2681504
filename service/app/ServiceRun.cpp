/*
 * Binds the run's long-lived objects to each other and lends them to the core as one set of
 * references. The objects exist before any settings are read, so the constructor works from fixed
 * values and Configure passes on the limits once the core has its parameters. StopReadings ends
 * the reading writer while the pool it writes through is still alive, and EndMetrics lets go of
 * parts built on the same objects.
 */
#include "service/app/ServiceRun.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "service/app/AppCore.h"
#include "service/app/CoreWiring.h"
#include "service/core/ServiceLogs.h"

namespace vantrel {

namespace {

TLogOptions SqlLogOptions(const TEnvironment& env) {
  TLogOptions options;
  options.maxFileSize = 2 * 1024 * 1024;
  // Without env.logs the options keep their default budget; the 2 MiB roll size applies either
  // way.
  if (env.logs != nullptr) options.folderBudget = env.logs->FolderBudget();
  return options;
}

}  // namespace

// Members are built in the order the class declares them, whatever the order here. fObjects holds
// references, so what it names must be declared before it, and fPlatformClients after it.
TServiceRun::TServiceRun(const TEnvironment& env, const std::filesystem::path& home,
                         std::function<void(std::function<void()>)> postToMain)
    : fEnv(env),
      fGatewayRings(env.clock),
      fDeviceRings(env.clock),
      fSqlLog("SQLConnPool.log", true, SqlLogOptions(env)),
      fPool(TDataBaseChannel::iDBChlServer, env.clock, {.appPath = home, .log = &fSqlLog, .metrics = &env.metrics}),
      fReadings(fPool, env.clock),
      fSendQueue(env.clock, env.closing, env.metrics),
      fKeptReplies(fSendQueue, home / TKeptReplies::kFileName, env.clock),
      fObjects{.postToMain = std::move(postToMain),
               .pool = fPool,
               .readings = fReadings,
               .sendQueue = fSendQueue,
               .ready = fReady,
               .reloadGate = fReloadGate,
               .gatewayRings = fGatewayRings,
               .deviceRings = fDeviceRings},
      fPlatformClients(env, fObjects) {}

TCoreParts TServiceRun::CoreParts() { return MakeCoreParts(fEnv, fObjects, fPlatformClients, fMetricsParts.sampler); }

void TServiceRun::Configure(const TAppRunClass* core) {
  // With a null core the limits stay as they were, but the metrics parts are still made, from
  // default parameters.
  const TRunPara para = core != nullptr ? core->RunPara() : TRunPara{};
  if (core != nullptr) {
    if (fEnv.logs != nullptr) fEnv.logs->SetFolderMaxMB(para.Limits.iLogFolderMaxMB);
    fReadings.SetLimits(static_cast<std::size_t>(para.Limits.iReadingQueueMax),
                        std::chrono::seconds(para.Limits.iReadingStopWait));
  }
  fMetricsParts = MakeMetricsParts(fEnv, para,
                                   {.pool = fPool, .readings = fReadings, .sendQueue = fSendQueue, .sqlLog = fSqlLog});
}

// The wait is the one Configure set, so Configure has to come first for Config.INI's value to
// count.
void TServiceRun::StopReadings() { fReadings.Stop(); }

void TServiceRun::EndMetrics() { fMetricsParts.Reset(); }

}  // namespace vantrel
