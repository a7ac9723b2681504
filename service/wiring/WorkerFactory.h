// Makes the service's four workers bound to the real layers: the task worker (dispatch, collection,
// the ring sweep), the device-list worker (the synchronisation, whose reload pauses the task passes
// through the gate they share), the platform worker (submission and heartbeat) and the send worker
// (the platform's replies over the WebSocket client). Called by the core on the service thread once
// its registries exist; the core ends the workers before it frees anything they use (registries,
// services, the WebSocket client, GSnowflake).
#pragma once

#include <memory>

#include "service/core/CoreParts.h"
#include "service/wiring/ServiceObjects.h"

namespace vantrel {

class TWebSocket;

std::unique_ptr<TBaseThread> MakeTaskWorker(const TServiceObjects& objects, TAppRunClass& core);
std::unique_ptr<TBaseThread> MakeDeviceSyncWorker(const TServiceObjects& objects, TAppRunClass& core);
std::unique_ptr<TBaseThread> MakePlatformWorker(const TServiceObjects& objects, TAppRunClass& core);
// `client` null: the texts wait (no platform is named).
std::unique_ptr<TBaseThread> MakeSendWorker(const TServiceObjects& objects, const TRunPara& para, TWebSocket* client);

}  // namespace vantrel
