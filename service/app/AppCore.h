// TAppRunClass: the application core. It owns the run parameters and every long-lived object of the
// service (registries, TCP services, WebSocket client, workers, the snowflake generator), makes
// them through its parts' factories, starts and stops them, and lends the workers its shared
// operations (TWorkerInputs). Nothing reaches it through a global: the factory (TAppFactory) owns it
// and the host asks the factory for it.
//
// Threads: the constructor, destructor, InitThread, DestroyThread, ActiveService, UnActiveService and
// GetThreadsInfo run on the service thread. RelayMessage runs on the task worker, UpdateDeviceVer on
// the device-list worker, UpdateRunParams on the platform worker; RunPara() may be read from any thread (the fields those
// operations change are guarded by a small lock of their own).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/core/RunPara.h"
#include "service/core/Snowflake.h"
#include "service/core/Types.h"
#include "service/core/WorkerThread.h"

namespace vantrel {

struct TCoreOptions {
  std::filesystem::path iniFile;        // empty: TFilePath::IniFile()
  std::filesystem::path snowflakeFile;  // empty: Snowflake.ini in AppPath
  std::filesystem::path logFolder;      // empty: the folder log in AppPath (cleaned at start)
  TCoreParts parts;                     // the objects of the other layers; empty ones are absent
};

class TAppRunClass {
 public:
  // Reads Config.INI and builds the owned objects. Throws when Config.INI exists but cannot be read.
  TAppRunClass(const TEnvironment& env, TCoreOptions options);
  // Frees the snowflake generator, then the WebSocket client, the gateway service and the device service.
  // DestroyThread must have run before.
  ~TAppRunClass();
  TAppRunClass(const TAppRunClass&) = delete;
  TAppRunClass& operator=(const TAppRunClass&) = delete;

  bool InitGlobalParam() { return true; }
  bool InitDBOBJ();
  bool InitThread(bool ASub);
  bool ActiveService();
  bool UnActiveService();
  bool DestroyThread();

  bool RelayMessage(bool AGateWay, TLinkHandle ASocketID, std::span<const std::uint8_t> AData);
  std::string GetThreadsInfo(const std::string& sSeparator);
  bool UpdateDeviceVer(const std::string& AVer);
  bool UpdateRunParams(std::uint16_t Aintermeterreadval, std::uint16_t AUpdateeletime,
                       std::uint16_t AJumpcleartime);

  // A consistent copy of the run parameters.
  TRunPara RunPara() const;
  const std::string& FileVer() const { return FFileVer; }
  TLinkService* CommService_Gateway() const { return FCommService_Gateway.get(); }
  TLinkService* CommService_Device() const { return FCommService_Device.get(); }
  TPlatformClient* WebSocket() const { return FWebSocket.get(); }
  // The registries live as long as the core; null when the parts did not make them.
  TGateways* Gateways() const { return FGateways.get(); }
  TDevices* Devices() const { return FDevices.get(); }
  // The worker of that kind; null before InitThread and after DestroyThread. Service thread only.
  const TBaseThread* Worker(TWorkerKind kind) const;
  // Runs the parts' sampleMetrics, if any (service thread).
  void SampleMetrics();

 private:
  bool ReadConfigFile();
  TWorkerInputs WorkerInputs();

  TCoreOptions fOptions;
  const TEnvironment fEnv;
  TClock& fClock;
  const std::filesystem::path fIniFile;
  mutable TMutex fRunParaLock;  // guards FRunPara (read in the constructor before any other thread runs)
  TRunPara FRunPara GUARDED_BY(fRunParaLock);
  std::unique_ptr<TSnowflakeAlgorithm> fSnowflake;
  std::unique_ptr<TLinkService> FCommService_Gateway;
  std::unique_ptr<TLinkService> FCommService_Device;
  std::string FFileVer;
  std::shared_ptr<TGateways> FGateways;
  std::shared_ptr<TDevices> FDevices;
  std::unique_ptr<TBaseThread> FTaskThread;
  std::unique_ptr<TBaseThread> FPlatCommThread;
  std::unique_ptr<TBaseThread> FWSCommThread;
  std::unique_ptr<TBaseThread> FDeviceSyncThread;  // the device-list synchronisation's worker
  std::unique_ptr<TPlatformClient> FWebSocket;
};

}  // namespace vantrel
