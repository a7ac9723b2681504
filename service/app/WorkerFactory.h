// Makes the service's four workers bound to the real layers: the task worker (dispatch, collection,
// the ring sweep), the device-list worker (the synchronisation, whose reload pauses the task passes
// through the gate they share), the platform worker (submission and heartbeat) and the send worker
// (the platform's replies over the WebSocket client). Called by the core on the service thread once
// its registries exist, with what the core lends them (TWorkerInputs); the core ends the workers
// before it frees anything they use (registries, services, the WebSocket client, the snowflake
// generator).
#pragma once

#include <memory>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/app/ServiceObjects.h"

namespace vantrel {

class TWebSocket;

std::unique_ptr<TBaseThread> MakeTaskWorker(const TEnvironment& env, const TServiceObjects& objects,
                                            const TWorkerInputs& inputs);
std::unique_ptr<TBaseThread> MakeDeviceSyncWorker(const TEnvironment& env, const TServiceObjects& objects,
                                                  const TWorkerInputs& inputs);
std::unique_ptr<TBaseThread> MakePlatformWorker(const TEnvironment& env, const TServiceObjects& objects,
                                                const TWorkerInputs& inputs);
// `client` null: the texts wait (no platform is named).
std::unique_ptr<TBaseThread> MakeSendWorker(const TEnvironment& env, const TServiceObjects& objects,
                                            const TRunPara& para, TWebSocket* client);

}  // namespace vantrel
