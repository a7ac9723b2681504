/*
 * Turns the core's registries and the run's shared objects into worker threads by wrapping calls
 * on them in small callbacks, so the thread classes need not know the dispatcher, the platform
 * calls or the WebSocket client. Helpers made here are owned by the callbacks through shared
 * pointers and go when the last callback goes. Queues, rings, the ready notices, the clock and the
 * client are held by address and must outlive the workers. Task passes and platform calls are
 * given the same send queue and reload gate, which is where the workers meet.
 */
#include "service/app/WorkerFactory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "service/core/DateTime.h"
#include "service/core/os/SystemInfo.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/outbound/SendQueue.h"
#include "service/platform/PlatformCalls.h"
#include "service/platform/WebSocketClient.h"
#include "service/tasks/Collection.h"
#include "service/tasks/Dispatch.h"
#include "service/transport/RingBuffers.h"
#include "service/workers/DeviceSyncWorker.h"
#include "service/workers/PlatformWorker.h"
#include "service/workers/SendWorker.h"
#include "service/workers/TaskWorker.h"

namespace vantrel {

namespace {

// Each call makes a separate object, so the device-list worker and the platform worker share no
// TPlatformCalls, only what its context points to. inputs.devices is dereferenced here and must
// not be null.
std::shared_ptr<TPlatformCalls> MakePlatformCalls(const TEnvironment& env, const TServiceObjects& objects,
                                                  const TWorkerInputs& inputs) {
  // The setLocalClock callback copies this pointer and so does not hold on to the env parameter,
  // which may be gone when the callback runs. That callback decodes the TDateTime as local time
  // and converts it before setting the wall clock.
  TClock* clock = &env.clock;
  return std::make_shared<TPlatformCalls>(TPlatformCallsContext{
      .devices = *inputs.devices,
      .runPara = inputs.runPara,
      .updateRunParams = inputs.updateRunParams,
      .updateDeviceVer = inputs.updateDeviceVer,
      .setLocalClock = [clock](TDateTime t) { return clock->SetWall(FromLocalTime(DecodeDateTime(t))); },
      .clock = env.clock,
      .sendQueue = &objects.sendQueue,
      .reloadGate = &objects.reloadGate,
      .closing = &env.closing,
      .metrics = &env.metrics});
}

// Dispatch and collection refer to their context: the three live together, as long as the worker's
// jobs.
struct TTaskPasses {
  explicit TTaskPasses(TTaskContext context) : ctx(std::move(context)) {}
  // Must stay ahead of dispatch and collect: members are initialised in declaration order, and
  // both take a reference to this one. A copy of the struct would leave them referring to the old
  // context, so it is built once in place and shared by pointer.
  TTaskContext ctx;
  TDispatcher dispatch{ctx};
  TCollector collect{ctx};
};

}  // namespace

std::unique_ptr<TBaseThread> MakeTaskWorker(const TEnvironment& env, const TServiceObjects& objects,
                                            const TWorkerInputs& inputs) {
  // The three jobs below that capture this pointer share one context, and the last of them to be
  // destroyed frees it. The gateway and device registries are bound by reference, so both input
  // pointers must be set. The reloading state is passed by address so that a pass sees its current
  // value, not the one at start-up.
  auto passes = std::make_shared<TTaskPasses>(TTaskContext{.gateways = *inputs.gateways,
                                                           .devices = *inputs.devices,
                                                           .sendQueue = objects.sendQueue,
                                                           .relayMessage = inputs.relayMessage,
                                                           .kickOff = inputs.kickOff,
                                                           .runPara = inputs.runPara,
                                                           .newIdentifier = inputs.newIdentifier,
                                                           .clock = env.clock,
                                                           .ready = &objects.ready,
                                                           .reloading = &objects.reloadGate.Reloading(),
                                                           .reloadGate = &objects.reloadGate,
                                                           .closing = &env.closing,
                                                           .metrics = &env.metrics});
  // Only the device port's table is swept for idle slots: a gateway's connection may be quiet far
  // longer than the sweep's 630 s (its meters are asked in turn), and its slot stays its own.
  TMemoryRings* deviceRings = &objects.deviceRings;
  // The wake-up object belongs to the same ready notices the dispatcher was given, so a link's
  // notice can rouse this thread for distributeReady without waiting for a regular pass.
  return std::make_unique<TTaskThread>(
      TTaskJobs{.distribute = [passes] { passes->dispatch.DistributeData(); },
                .collect = [passes] { passes->collect.CollectData(); },
                .cleanUp = [deviceRings] { return deviceRings->kick(); },
                .distributeReady = [passes] { passes->dispatch.DistributeReady(); },
                .wake = &objects.ready.Wakeup()},
      false, env.clock);
}

std::unique_ptr<TBaseThread> MakeDeviceSyncWorker(const TEnvironment& env, const TServiceObjects& objects,
                                                  const TWorkerInputs& inputs) {
  auto calls = MakePlatformCalls(env, objects, inputs);
  // The job owns the calls object, which therefore lives as long as the job does. The stop token
  // is handed through so that the synchronisation itself can notice a stop request.
  return std::make_unique<TDeviceSyncThread>(TDeviceSyncJobs{
      .synchronise = [calls](std::stop_token stop) { return calls->GainGatewayInfoFromPlat(std::move(stop)); }},
      false, env.clock);
}

std::unique_ptr<TBaseThread> MakePlatformWorker(const TEnvironment& env, const TServiceObjects& objects,
                                                const TWorkerInputs& inputs) {
  // Submission and heartbeat use this one object, so whatever it keeps between calls is common to
  // both.
  auto calls = MakePlatformCalls(env, objects, inputs);
  // The submission builds every reading's text at once; its blocks go back to the system after.
  return std::make_unique<TPlatCommThread>(TPlatCommJobs{.submit =
                                                             [calls] {
                                                               // The result is kept first so that memory is
                                                               // released after a failed submission as well as a
                                                               // successful one.
                                                               const bool submitted = calls->SubmitDataToPlat();
                                                               os::ReleaseFreeMemory();
                                                               return submitted;
                                                             },
                                                         .heartbeat = [calls] { return calls->PlatHeartbeat(); }},
                                           false, env.clock);
}

std::unique_ptr<TBaseThread> MakeSendWorker(const TEnvironment& env, const TServiceObjects& objects,
                                            const TRunPara& para, TWebSocket* client) {
  // Negative settings are raised to 0 before the cast: -1 cast straight to std::size_t would
  // become the largest possible limit. The megabytes are cast before multiplying because 2048 *
  // 1024 * 1024 is 2147483648, one more than a 32-bit int can hold. The limits are in place before
  // the worker that uses the queue exists.
  objects.sendQueue.SetHoldLimits(static_cast<std::size_t>(std::max(para.iWS_HoldMaxCount, 0)),
                                  std::chrono::seconds(std::max(para.iWS_HoldMaxSeconds, 0)),
                                  static_cast<std::size_t>(std::max(para.iWS_HoldMaxMB, 0)) * 1024 * 1024);
  // A null client reads as a link that is not connected, and a single write then returns false.
  return std::make_unique<TWSCommThread>(
      objects.sendQueue,
      TWSLink{.connected = [client] { return client != nullptr && client->Connected(); },
              .write = [client](const std::string& text) { return client != nullptr && client->WS_WriteData(text); },
              .writeBatch = [client](std::span<const std::string> texts) -> std::size_t {
                // With no client, 0 reports that nothing of the batch was written, matching the
                // false of the single write.
                return client != nullptr ? client->WS_WriteBatch(texts) : 0;
              },
              // The replies are written by the client's own thread.
              .post = [client](std::function<void()> job) {
                // With no client the job is dropped without being run, so nothing may depend on
                // its having been called.
                if (client != nullptr) client->Post(std::move(job));
              },
              .writeAsync = [client](std::vector<std::string> texts, std::function<void(std::size_t)> done) {
                client->WriteAsync(std::move(texts), std::move(done));
              }},
      false, env.clock);
}

}  // namespace vantrel
