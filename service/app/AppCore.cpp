/*
 * Builds the service's core from factories handed in through the options, then starts, stops and
 * frees what they made. Construction reads the parameters first, because the factories take them,
 * and makes the two registries before the ports and the platform client, which hold references to
 * both. Workers come later, from InitThread, and reach back into the core through raw pointers and
 * closures, so DestroyThread has to end them before the core is destroyed. After construction the
 * parameters are the state shared between threads: fRunParaLock covers them, and changes coming
 * from the platform are also written to the INI file. A factory left out leaves its part null, and
 * the methods here skip null parts.
 */
#include "service/app/AppCore.h"

#include <fmt/format.h>

#include "service/core/AppPath.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace {

constexpr std::int32_t kSnowflakeMachineId = 981;

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// Brings a value into 60 to 1440, both ends included: 0 and 59 give 60, 300 stays 300, 1500 gives
// 1440.
std::uint16_t Clamp60To1440(std::uint16_t v) {
  return v < 60 ? std::uint16_t{60} : v > 1440 ? std::uint16_t{1440} : v;
}

}  // namespace

// The INI path is read from fOptions and not from the parameter, which has already been moved
// from. This relies on fOptions being declared before fIniFile in the class, since members are
// initialised in declaration order.
TAppRunClass::TAppRunClass(const TEnvironment& env, TCoreOptions options)
    : fOptions(std::move(options)),
      fEnv(env),
      fClock(env.clock),
      fIniFile(fOptions.iniFile.empty() ? TFilePath::IniFile() : fOptions.iniFile) {
  FFileVer = GetFileVersionStr();
  LogSys(fmt::format("Corvel(电表前置) - {}", FFileVer));
  // Has to come before the factories below, which are given FRunPara. The result is ignored on
  // purpose of a missing file being allowed; an unreadable one throws and ends construction.
  ReadConfigFile();

  fSnowflake = std::make_unique<TSnowflakeAlgorithm>(kSnowflakeMachineId, false, fOptions.snowflakeFile, fClock);

  if (fOptions.parts.makeGateways) {
    LogSys("创建对象-网关");
    FGateways = fOptions.parts.makeGateways(FRunPara);
  }
  if (fOptions.parts.makeDevices) {
    LogSys("创建对象-设备");
    FDevices = fOptions.parts.makeDevices(FRunPara);
  }

  // Applied once the parameters are known, so the lines logged above went out at the level the
  // logs had before.
  LogSys(fmt::format("设置日志记录等级-{}", FRunPara.iLogLevel));
  for (THSLog* log : {GLogSys, GLogGateway, GLogDevice, GLogWS}) {
    if (log != nullptr) log->SetLevel(static_cast<std::uint8_t>(FRunPara.iLogLevel));
  }

  // The ports' handlers and the command intake work on both registries.
  const bool registries = FGateways && FDevices;
  // Both registries are dereferenced in the calls below, so without either one no port is made and
  // the pointers stay null.
  if (fOptions.parts.makeLinkService && registries) {
    LogSys(fmt::format("创建服务-网关-{}", FRunPara.iSockPort_Gateway));
    FCommService_Gateway = fOptions.parts.makeLinkService(
        TLinkKind::Gateway, static_cast<std::uint16_t>(FRunPara.iSockPort_Gateway), FRunPara, *FGateways, *FDevices);
    LogSys(fmt::format("创建服务-设备-{}", FRunPara.iSockPort_Device));
    FCommService_Device = fOptions.parts.makeLinkService(
        TLinkKind::Device, static_cast<std::uint16_t>(FRunPara.iSockPort_Device), FRunPara, *FGateways, *FDevices);
  }
  if (fOptions.parts.makePlatformClient && registries) {
    LogSys(fmt::format("创建WS Client - {} ", RedactUrl(FRunPara.sWS_Url)));
    FWebSocket = fOptions.parts.makePlatformClient(FRunPara.sWS_Url, FRunPara.sPlat_SN, FRunPara, *FGateways, *FDevices);
  }
}

// The ports and the client go before the registries they refer to. The workers are not ended here:
// they hold pointers to these same parts, and their newIdentifier closure uses fSnowflake, which
// goes first, so DestroyThread must already have run.
TAppRunClass::~TAppRunClass() {
  fSnowflake.reset();
  FWebSocket.reset();
  FCommService_Gateway.reset();
  FCommService_Device.reset();
  FGateways.reset();
  FDevices.reset();
}

bool TAppRunClass::ReadConfigFile() {
  LogSys("读取配置参数-" + Utf8OfPath(fIniFile));
  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it gives false and is handled
  // like a missing file.
  if (!std::filesystem::exists(fIniFile, ec)) return false;  // every parameter stays zero
  try {
    const TIniFile ini(fIniFile);
    const TLockGuard lock(fRunParaLock);  // no other thread yet: taken for the rule's sake
    ReadRunPara(ini, FRunPara);
  } catch (...) {
    LogSys("读取配置参数-Err");
    throw;  // the core cannot be built on half-read parameters
  }
  LogSys("读取配置参数-OK");
  return true;
}

// Returns a copy made under the lock, so a caller sees one consistent set of values and holds no
// lock while using it.
TRunPara TAppRunClass::RunPara() const {
  TLockGuard lock(fRunParaLock);
  return FRunPara;
}

bool TAppRunClass::InitDBOBJ() {
  // Loading reports its own failures; an unreadable database leaves the registry empty and the
  // service still starts.
  try {
    if (FDevices && fOptions.parts.loadDevices) fOptions.parts.loadDevices(*FDevices);
    // The loader's result is not looked at: true means that nothing was thrown, and it is also the
    // answer when there is no registry or no loader.
    return true;
  } catch (...) {
    return false;
  }
}

bool TAppRunClass::InitThread(bool /*ASub*/) {
  try {
    if (!fOptions.parts.makeWorker) return true;
    // The workers made in one call start from the same snapshot; later changes reach them through
    // the runPara closure in the inputs.
    const TRunPara para = RunPara();
    const TWorkerInputs inputs = WorkerInputs();
    // A retried start-up keeps the workers an earlier attempt made: never two of one kind.
    if (!FTaskThread) FTaskThread = fOptions.parts.makeWorker(TWorkerKind::Task, para, inputs);
    if (!FPlatCommThread) FPlatCommThread = fOptions.parts.makeWorker(TWorkerKind::PlatComm, para, inputs);
    if (!FWSCommThread) FWSCommThread = fOptions.parts.makeWorker(TWorkerKind::WSComm, para, inputs);
    if (!FDeviceSyncThread) FDeviceSyncThread = fOptions.parts.makeWorker(TWorkerKind::DeviceSync, para, inputs);
    return true;
  } catch (const std::exception& e) {
    LogSys(fmt::format("InitThread Err - {}", e.what()));
    return false;
  }
}

// Gives the workers non-owning pointers, null for parts that were not made, and closures over this
// object. Neither may be used once the core is gone.
TWorkerInputs TAppRunClass::WorkerInputs() {
  TAppRunClass* self = this;
  return TWorkerInputs{
      .gateways = FGateways.get(),
      .devices = FDevices.get(),
      .platformClient = FWebSocket.get(),
      .runPara = [self] { return self->RunPara(); },
      .updateRunParams = [self](std::uint16_t readval, std::uint16_t eletime,
                                std::uint16_t cleartime) { return self->UpdateRunParams(readval, eletime, cleartime); },
      .updateDeviceVer = [self](const std::string& ver) { return self->UpdateDeviceVer(ver); },
      .relayMessage = [self](bool gateway, TLinkHandle handle,
                             std::span<const std::uint8_t> data) { return self->RelayMessage(gateway, handle, data); },
      .kickOff =
          [self](TLinkHandle handle) {
            TLinkService* devicePort = self->CommService_Device();
            return devicePort != nullptr && devicePort->KickOff(handle);
          },
      .newIdentifier = [self] { return self->fSnowflake->GetSnowflakeID(); }};
}

bool TAppRunClass::ActiveService() {
  if (FCommService_Gateway) FCommService_Gateway->Start();
  if (FCommService_Device) FCommService_Device->Start();
  if (FWebSocket) FWebSocket->Start();
  return true;
}

bool TAppRunClass::UnActiveService() {
  if (FCommService_Gateway) FCommService_Gateway->Stop();
  if (FCommService_Device) FCommService_Device->Stop();
  if (FWebSocket) FWebSocket->Stop();
  return true;
}

bool TAppRunClass::DestroyThread() {
  try {
    // Every worker is told first, then each is waited for: the waits overlap instead of adding up
    // (a worker may be in the middle of an HTTPS exchange or a WebSocket write).
    for (auto* worker : {&FTaskThread, &FPlatCommThread, &FWSCommThread, &FDeviceSyncThread}) {
      if (*worker) (*worker)->Terminate();
    }
    // The loop goes over pointers to the members so that reset clears the member itself. If a wait
    // throws, that worker and those after it stay in place, and a further call tells and waits for
    // them again.
    for (auto* worker : {&FTaskThread, &FPlatCommThread, &FWSCommThread, &FDeviceSyncThread}) {
      if (!*worker) continue;
      (*worker)->WaitFor();
      worker->reset();
    }
    return true;
  } catch (const std::exception& e) {
    LogSys(fmt::format("DestroyThread Err - {}", e.what()));
    return false;
  }
}

bool TAppRunClass::RelayMessage(bool AGateWay, TLinkHandle ASocketID, std::span<const std::uint8_t> AData) {
  try {
    // A missing port gives false before anything is logged; a send that was tried is logged with
    // its outcome.
    TLinkService* service = AGateWay ? FCommService_Gateway.get() : FCommService_Device.get();
    if (service == nullptr) return false;
    const bool sent = service->RelayMessage(ASocketID, AData);
    THSLog* log = AGateWay ? GLogGateway : GLogDevice;
    WriteLogF(log, TQLogLevel::llDebug, "发送数据-[{}][{}] {} - {}", AGateWay ? "网关数据" : "设备数据", ASocketID,
              BytesToHexStr(AData), sent ? "Succ" : "Err");
    return sent;
  } catch (const std::exception& e) {
    LogSys(fmt::format("RelayMessage Err - {}", e.what()));
    return false;
  }
}

std::string TAppRunClass::GetThreadsInfo(const std::string& sSeparator) {
  std::string info;
  try {
    // Dividing by 1048576 turns bytes into MiB: 52428800 is shown as 50.00 M.
    info += fmt::format("内存占用: {:.2f} M", static_cast<double>(GetProcessMemory()) / 1048576.0) + sSeparator;
    const std::pair<const char*, const TBaseThread*> workers[] = {{"FTaskThread", FTaskThread.get()},
                                                                  {"FPlatCommThread", FPlatCommThread.get()},
                                                                  {"FWSCommThread", FWSCommThread.get()}};
    for (const auto& [name, worker] : workers) {
      if (worker != nullptr) {
        info += fmt::format("{} - 状态 {} 循环 {} 次", name, worker->IsLive() ? "OK" : "Err", worker->LoopCount());
      } else {
        info += fmt::format("{} - 未创建", name);
      }
      info += sSeparator;
    }
  } catch (const std::exception& e) {
    LogSys(fmt::format("GetThreadsInfo Err - {}", e.what()));
  }
  // The text is declared outside the try block, so after an exception the part gathered so far is
  // still returned.
  return info;
}

bool TAppRunClass::UpdateDeviceVer(const std::string& AVer) {
  return Contract("UpdateDeviceVer", false, [&] {
    // The watermark comes from the platform's reply and goes into Config.INI: only the one
    // date-time form is taken, so no text from outside reaches the file, and ordinal order stays
    // time order.
    if (!IsDateTimeText(AVer)) {
      LogSys(fmt::format("UpdateDeviceVer Err - not a date-time \"yyyy-mm-dd hh:nn:ss\": {}", PrintableText(AVer)));
      return false;
    }
    {
      // The lock covers just the compare and the store, so threads calling RunPara do not wait for
      // the file write below.
      TLockGuard lock(fRunParaLock);
      // Only a later time moves the watermark: "2024-05-01 00:00:00" replaces "2024-04-30
      // 23:59:59", while an equal or older one returns false and writes nothing. An empty held
      // value is below any accepted text.
      if (!(AVer > FRunPara.sPlat_Ver)) return false;
      FRunPara.sPlat_Ver = AVer;
    }
    std::error_code ec;
    if (!std::filesystem::exists(fIniFile, ec)) return false;
    std::string error;
    if (!TIniFile::WriteString(fIniFile, "PLAT", "DeviceVer", AVer, &error)) {
      LogOperationError("UpdateDeviceVer", error);
      return false;
    }
    return true;
  });
}

bool TAppRunClass::UpdateRunParams(std::uint16_t Aintermeterreadval, std::uint16_t AUpdateeletime,
                                   std::uint16_t AJumpcleartime) {
  // Clamps the three values, then stores and writes the ones that differ. With 60, 60 and 1440
  // held, a call with 30, 300 and 2000 wants 60, 300 and 1440, so only Param02 is written. Unlike
  // in UpdateDeviceVer, a call that changes nothing returns true.
  return Contract("UpdateRunParams", false, [&] {
    const std::uint16_t wanted[] = {Clamp60To1440(Aintermeterreadval), Clamp60To1440(AUpdateeletime),
                                    Clamp60To1440(AJumpcleartime)};
    std::error_code ec;
    if (!std::filesystem::exists(fIniFile, ec)) return false;
    static constexpr const char* kKeys[] = {"Param01", "Param02", "Param03"};
    for (std::size_t i = 0; i < 3; ++i) {
      {
        TLockGuard lock(fRunParaLock);
        // The order here must match wanted and kKeys, because one index picks the value, the field
        // and the INI key.
        std::uint16_t* held[] = {&FRunPara.iPlat_intermeterreadval, &FRunPara.iPlat_Updateeletime,
                                 &FRunPara.iPlat_Jumpcleartime};
        if (*held[i] == wanted[i]) continue;
        *held[i] = wanted[i];
      }
      std::string error;
      if (!TIniFile::WriteInteger(fIniFile, "PLAT", kKeys[i], wanted[i], &error)) {
        LogOperationError("UpdateRunParams", error);
        return false;
      }
    }
    return true;
  });
}

// The pointer is null before InitThread has made that worker and after DestroyThread has freed it;
// the core keeps ownership, so it must not be kept across DestroyThread.
const TBaseThread* TAppRunClass::Worker(TWorkerKind kind) const {
  switch (kind) {
    case TWorkerKind::Task:
      return FTaskThread.get();
    case TWorkerKind::PlatComm:
      return FPlatCommThread.get();
    case TWorkerKind::WSComm:
      return FWSCommThread.get();
    case TWorkerKind::DeviceSync:
      return FDeviceSyncThread.get();
  }
  // Reached only by a value outside the listed kinds.
  return nullptr;
}

// Hands the sampler plain pointers, any of which may be null. A standard exception from it is
// logged and goes no further, so failed sampling does not disturb the caller.
void TAppRunClass::SampleMetrics() {
  if (!fOptions.parts.sampleMetrics) return;
  try {
    fOptions.parts.sampleMetrics(TSampledParts{.gatewayPort = FCommService_Gateway.get(),
                                               .devicePort = FCommService_Device.get(),
                                               .gateways = FGateways.get(),
                                               .devices = FDevices.get(),
                                               .platformClient = FWebSocket.get(),
                                               .workers = {FTaskThread.get(), FPlatCommThread.get(), FWSCommThread.get()}});
  } catch (const std::exception& e) {
    LogSys(fmt::format("SampleMetrics Err - {}", e.what()));
  }
}

}  // namespace vantrel
