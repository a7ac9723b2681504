// vantrel: the service. Runs in the foreground as a daemon; SIGTERM/SIGINT stop it, SIGUSR1/SIGUSR2
// pause and continue it. The main thread runs an io_context for procedures posted to it (and the
// signal handling); the service thread runs the host loop.
#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "service/core/AppCore.h"
#include "service/core/AppPath.h"
#include "service/core/CrashReport.h"
#include "service/core/DateTime.h"
#include "service/core/DebugOutput.h"
#include "service/core/GlobalBinding.h"
#include "service/core/HomeFolder.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/SingleInstance.h"
#include "service/core/Utilities.h"
#include "service/core/os/ServiceRegistration.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/ServiceHost.h"
#include "service/core/ServiceStateFile.h"
#include "service/core/ServiceMetrics.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/ReadingWriter.h"
#include "service/links/ReadyLinks.h"
#include "service/links/Registries.h"
#include "service/metrics/DatabaseProbe.h"
#include "service/metrics/HealthCheck.h"
#include "service/metrics/MetricsEndpoint.h"
#include "service/metrics/SiteSampler.h"
#include "service/tasks/Collection.h"
#include "service/platform/CommandIntake.h"
#include "service/tasks/Dispatch.h"
#include "service/platform/PlatformCalls.h"
#include "service/workers/PlatformWorker.h"
#include "service/outbound/SendQueue.h"
#include "service/outbound/SendQueueFile.h"
#include "service/workers/SendWorker.h"
#include "service/workers/TaskWorker.h"
#include "service/platform/WebSocketClient.h"
#include "service/storage/ConnectionPool.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"
#include "service/os/ServiceControl.h"
#include "service/core/Utf8Path.h"
#include "service/core/os/CommandLine.h"

namespace {

constexpr const char* kMutexName = "TAVO_PLAT_Vantrel_Mutex";

// The TCP service keeps the port's handlers alive through its three callbacks.
template <typename THandlers>
void RegisterHandlers(vantrel::TCommService& service, std::shared_ptr<THandlers> handlers) {
  service.RegSocketProc(
      [handlers](vantrel::TCommService& s, vantrel::TConnection& c, const std::uint8_t* d, std::int32_t n) {
        handlers->OnReceiveData(s, c, d, n);
      },
      [handlers](vantrel::TCommService& s, vantrel::TConnection& c) { handlers->OnConnect(s, c); },
      [handlers](vantrel::TCommService& s, vantrel::TConnection& c) { handlers->OnDisConnect(s, c); });
}

// The objects of the other layers that the core owns: the registries (on the database pool), the
// two TCP services with their connection handlers, the WebSocket client and the three workers.
vantrel::TCoreParts MakeCoreParts(boost::asio::io_context& mainContext, vantrel::TSQLConnPool& pool,
                                  vantrel::TReadingWriter& readings, vantrel::TWSSendQueue& sendQueue,
                                  vantrel::TReadyLinks& ready,
                                  const std::unique_ptr<vantrel::TSiteSampler>& sampler) {
  using namespace vantrel;
  TCoreParts parts;
  // Every link notes in `ready` when a command may leave at once; the task worker waits on it.
  parts.makeGateways = [&ready] {
    auto gateways = std::make_shared<TGateways>();
    gateways->SetReadyLinks(&ready);
    return gateways;
  };
  // Readings reach the database through the writer's thread, never on a receive thread.
  parts.makeDevices = [&pool, &readings, &ready] {
    auto devices = std::make_shared<TDevices>(&pool, SystemClock(), &readings);
    devices->SetReadyLinks(&ready);
    return devices;
  };
  parts.loadDevices = [](TDevices& devices) { return devices.LoadFromDB(); };
  parts.makeLinkService = [&mainContext, &sendQueue](TLinkKind kind, std::uint16_t port, TAppRunClass& core) {
    sendQueue.SetPreposeCode(core.RunPara().sPlat_SN);
    const bool gateway = kind == TLinkKind::Gateway;
    TConnLimits limits = TConnLimits::FromRunPara(core.RunPara().Limits);
    limits.metrics = &metrics::ServiceMetrics().Port(gateway ? metrics::TPortIndex::Gateway : metrics::TPortIndex::Device);
    auto service = std::make_unique<TCommService>(
        port, [&mainContext](std::function<void()> procedure) { boost::asio::post(mainContext, std::move(procedure)); },
        0, limits);
    if (gateway) core.Gateways()->SetMaxCount(static_cast<std::size_t>(core.RunPara().Limits.iGatewayMax));
    TCmdQueue::SetMaxQueued(static_cast<std::size_t>(core.RunPara().Limits.iLinkQueueMax));
    TMemoryRings& rings = gateway ? *GRBuf_Gateway : *GRBuf_Device;
    rings.SetHeldMax(static_cast<std::size_t>(core.RunPara().Limits.iPortInMaxMB) * 1024 * 1024);
    TLinkContext ctx{*core.Gateways(), *core.Devices(), sendQueue, rings};
    ctx.reTrySendCount = [&core] { return core.RunPara().iReTrySendCount; };
    if (gateway) {
      RegisterHandlers(*service, std::make_shared<TSocketEvent_Gateway>(std::move(ctx)));
    } else {
      RegisterHandlers(*service, std::make_shared<TSocketEvent_Device>(std::move(ctx)));
    }
    return service;
  };
  // The WebSocket client the core made last, for the send worker: the core makes the client before
  // the workers and frees it after them.
  auto webSocket = std::make_shared<std::atomic<TWebSocket*>>(nullptr);
  parts.makePlatformClient = [&sendQueue, webSocket](const std::string& url, const std::string& preposeCode,
                                                     TAppRunClass& core) -> std::unique_ptr<TPlatformClient> {
    const TRunPara para = core.RunPara();
    auto intake = std::make_shared<TCommandIntake>(*core.Gateways(), *core.Devices(), sendQueue, preposeCode);
    TWebSocket::TOptions options;
    options.url = url;
    options.platSN = preposeCode;
    options.tls = {para.sTLS_CAFile, para.bTLS_Verify};
    options.onMessage = [intake](const std::string& text) {
      if (!GAppClosing) intake->WSMessage(text);
    };
    options.onConnected = [&sendQueue] { sendQueue.Queued().Notify(); };
    auto client = std::make_unique<TWebSocket>(std::move(options));
    webSocket->store(client.get());
    return client;
  };
  // The workers reach the core through GAppRunClass: the core makes them once it is bound and ends
  // them before it frees anything they use (registries, services, WebSocket client, GSnowflake).
  parts.makeWorker = [&sendQueue, &ready, webSocket](TWorkerKind kind,
                                                     const TRunPara& para) -> std::unique_ptr<TBaseThread> {
    TAppRunClass* core = GAppRunClass;
    if (core == nullptr || core->Gateways() == nullptr || core->Devices() == nullptr) {
      throw std::runtime_error("the application core is not ready");
    }
    const auto makePlatformCalls = [core, &sendQueue] {
      return std::make_shared<TPlatformCalls>(TPlatformCallsContext{
          .devices = *core->Devices(),
          .runPara = [core] { return core->RunPara(); },
          .updateRunParams = [core](std::uint16_t readval, std::uint16_t eletime,
                                    std::uint16_t cleartime) { return core->UpdateRunParams(readval, eletime, cleartime); },
          .updateDeviceVer = [core](const std::string& ver) { return core->UpdateDeviceVer(ver); },
          .setLocalClock = [](TDateTime t) { return SystemClock().SetWall(FromLocalTime(DecodeDateTime(t))); },
          .sendQueue = &sendQueue});
    };
    switch (kind) {
      case TWorkerKind::Task: {
        // Dispatch and collection refer to their context: the three live together, as long as the
        // worker's jobs.
        struct TTaskPasses {
          explicit TTaskPasses(TTaskContext context) : ctx(std::move(context)) {}
          TTaskContext ctx;
          TDispatcher dispatch{ctx};
          TCollector collect{ctx};
        };
        auto passes = std::make_shared<TTaskPasses>(TTaskContext{
            .gateways = *core->Gateways(),
            .devices = *core->Devices(),
            .sendQueue = sendQueue,
            .relayMessage = [core](bool gateway, TLinkHandle handle,
                                   std::span<const std::uint8_t> data) { return core->RelayMessage(gateway, handle, data); },
            .kickOff =
                [core](TLinkHandle handle) {
                  TLinkService* devicePort = core->CommService_Device();
                  return devicePort != nullptr && devicePort->KickOff(handle);
                },
            .runPara = [core] { return core->RunPara(); },
            .newIdentifier = [] { return GSnowflake != nullptr ? GSnowflake->GetSnowflakeID() : std::string(); },
            .ready = &ready,
            .reloading = &GDeviceListReloading});
        auto calls = makePlatformCalls();
        // Only the device port's table is swept for idle slots: a gateway's connection may be quiet
        // far longer than the sweep's 630 s (its meters are asked in turn), and its slot stays its own.
        TMemoryRings* deviceRings = GRBuf_Device;
        return std::make_unique<TTaskThread>(TTaskJobs{
            .synchronise = [calls] { return calls->GainGatewayInfoFromPlat(); },
            .distribute = [passes] { passes->dispatch.DistributeData(); },
            .collect = [passes] { passes->collect.CollectData(); },
            .cleanUp = [deviceRings] { return deviceRings != nullptr && deviceRings->kick(); },
            .distributeReady = [passes] { passes->dispatch.DistributeReady(); },
            .wake = &ready.Wakeup()});
      }
      case TWorkerKind::PlatComm: {
        auto calls = makePlatformCalls();
        // The submission builds every reading's text at once; its blocks go back to the system after.
        return std::make_unique<TPlatCommThread>(TPlatCommJobs{.submit =
                                                                   [calls] {
                                                                     const bool submitted = calls->SubmitDataToPlat();
                                                                     vantrel::os::ReleaseFreeMemory();
                                                                     return submitted;
                                                                   },
                                                               .heartbeat = [calls] { return calls->PlatHeartbeat(); }});
      }
      case TWorkerKind::WSComm: {
        sendQueue.SetHoldLimits(static_cast<std::size_t>(std::max(para.iWS_HoldMaxCount, 0)),
                                std::chrono::seconds(std::max(para.iWS_HoldMaxSeconds, 0)));
        // Without a client, texts wait.
        TWebSocket* client = core->WebSocket() != nullptr ? webSocket->load() : nullptr;
        return std::make_unique<TWSCommThread>(
            sendQueue, TWSLink{.connected = [client] { return client != nullptr && client->Connected(); },
                               .write = [client](const std::string& text) {
                                 return client != nullptr && client->WS_WriteData(text);
                               },
                               .writeBatch = [client](std::span<const std::string> texts) -> std::size_t {
                                 return client != nullptr ? client->WS_WriteBatch(texts) : 0;
                               }});
      }
    }
    return nullptr;
  };
  // Made before the service thread starts, freed after it has ended.
  parts.sampleMetrics = [&sampler](TAppRunClass& core) {
    if (sampler) sampler->Sample(core);
  };
  return parts;
}

// [METRICS]: the health check's probe of the database, made only when the endpoint is.
std::unique_ptr<vantrel::TDatabaseProbe> MakeDatabaseProbe(const vantrel::TRunPara& para, vantrel::TSQLConnPool& pool) {
  if (para.iMetrics_Port <= 0) return nullptr;
  return std::make_unique<vantrel::TDatabaseProbe>([&pool] {
    vantrel::TDataSet answer;
    return pool.SQLQuery("SELECT 1", {}, answer, false);
  });
}

// [METRICS]: the endpoint, when a port is set; null when none is or it cannot listen (logged: the
// service runs on without it).
std::unique_ptr<vantrel::TMetricsEndpoint> StartMetricsEndpoint(const vantrel::TRunPara& para,
                                                                const vantrel::TSiteSampler& sampler) {
  using namespace vantrel;
  if (para.iMetrics_Port <= 0) return nullptr;
  TMetricsEndpointOptions options;
  options.address = para.sMetrics_Address;
  options.port = static_cast<std::uint16_t>(para.iMetrics_Port);
  options.metricsText = [&sampler] {
    metrics::TServiceMetrics& m = metrics::ServiceMetrics();
    m.sampleAge.Set(sampler.SampleAge());
    return m.Registry().Text();
  };
  options.health = [&sampler] { return CheckHealth(metrics::ServiceMetrics(), sampler.SampleAge()); };
  auto endpoint = std::make_unique<TMetricsEndpoint>(std::move(options));
  if (!endpoint->Start()) return nullptr;
  return endpoint;
}

// --install / --uninstall: registers the service with systemd or removes it, logging to SYS.log of
// the home folder, and says on standard output what was done.
int RegisterService(bool install, const std::filesystem::path& home, const std::filesystem::path& unitDir,
                    const std::string& name, const std::string& user) {
  vantrel::TServiceLogs logs;
  vantrel::TServiceHost host;
  host.ServiceCreate();
  std::vector<std::string> done;
  std::string error;
  vantrel::TServiceHost::TInstallAccount account;
  if (!user.empty()) {
    account.name = user;
    account.createWhenMissing = false;
  }
  const bool ok = install ? host.ServiceInstall(home, unitDir, account, done, error, name)
                          : host.ServiceUninstall(unitDir, done, error, name);
  host.ServiceDestroy();
  for (const auto& line : done) std::cout << line << "\n";
  if (!ok) std::cerr << "vantrel: " << error << "\n";
  return ok ? 0 : 1;
}

// --print-unit: the unit that --install writes, on standard output, without writing anything (a
// package ships it in /usr/lib/systemd/system). Needs --home.
int PrintUnit(const std::string& home, const std::string& name, const std::string& user,
              const std::string& executable) {
  vantrel::os::TServiceDefinition definition;
  definition.name = name;
  definition.description = vantrel::TServiceHost::kServiceDescription;
  definition.executable = executable.empty() ? vantrel::os::CurrentExecutable() : vantrel::PathFromUtf8(executable);
  if (home.empty() || !vantrel::PathFromUtf8(home).is_absolute() || !definition.executable.is_absolute()) {
    std::cerr << "vantrel: --print-unit needs an absolute --home and executable\n";
    return 2;
  }
  definition.workingFolder = vantrel::PathFromUtf8(home).lexically_normal();
  definition.arguments = {"--home", vantrel::Utf8OfPath(definition.workingFolder)};
  definition.user = user.empty() ? vantrel::TServiceHost::kServiceUser : user;
  std::string text;
  std::string error;
  if (!vantrel::os::ServiceDefinitionText(definition, text, error)) {
    std::cerr << "vantrel: " << error << "\n";
    return 1;
  }
  std::cout << text;
  return 0;
}

// The service's run: its process-wide objects, the host and its thread, until a stop request.
int RunBody(const std::filesystem::path& homePath) {
  // Process-wide objects, in order; they live until the end of the run.
  vantrel::TServiceLogs logs;
  vantrel::TMemoryRings gatewayRings;
  vantrel::TMemoryRings deviceRings;
  vantrel::TGlobalBinding<vantrel::TMemoryRings> gatewayRingsBinding(vantrel::GRBuf_Gateway, &gatewayRings);
  vantrel::TGlobalBinding<vantrel::TMemoryRings> deviceRingsBinding(vantrel::GRBuf_Device, &deviceRings);

  // Single instance (per home folder on Linux, per computer on Windows): a second copy ends at
  // once, silently.
  vantrel::os::TSingleInstance instance;
  const auto instanceResult = instance.Acquire(kMutexName, homePath);
  if (instanceResult == vantrel::os::TSingleInstance::TResult::Held) return 0;
  if (instanceResult == vantrel::os::TSingleInstance::TResult::Failed) {
    std::cerr << "vantrel: cannot take the instance lock in " << vantrel::Utf8OfPath(homePath) << ": "
              << instance.LastError() << "\n";
    return 1;
  }
  // Before the service's threads start: a crash from here on leaves a report in EurekaLog.
  vantrel::InstallCrashReport(homePath);

  vantrel::WriteLogF(vantrel::GLogSys, vantrel::TQLogLevel::llMessage, "最大打开文件数-{}",
                     vantrel::os::RaiseOpenFileLimit());

  boost::asio::io_context mainContext;
  auto work = boost::asio::make_work_guard(mainContext);

  // The database pool comes before the core and outlives it. Its log rolls at 2 MiB.
  vantrel::TLogOptions sqlLogOptions;
  sqlLogOptions.maxFileSize = 2 * 1024 * 1024;
  sqlLogOptions.folderBudget = logs.FolderBudget();
  vantrel::THSLog sqlLog("SQLConnPool.log", true, sqlLogOptions);
  vantrel::TSQLConnPool pool(vantrel::TDataBaseChannel::iDBChlServer, {homePath, &sqlLog, nullptr});
  // The reading writer stores the meters' readings on its own thread; like the pool it outlives the
  // core, and it is stopped once the core (every producer of readings) has gone.
  vantrel::TReadingWriter readingWriter(pool);
  vantrel::TWSSendQueue sendQueue;
  vantrel::TGlobalBinding<vantrel::TWSSendQueue> sendQueueBinding(vantrel::WSSendQueue, &sendQueue);
  // The replies the last run kept are taken over now, before anything else is queued; what still
  // waits when the core has gone is kept for the next start (also when the start fails).
  vantrel::TKeptReplies keptReplies(sendQueue, homePath / vantrel::TKeptReplies::kFileName);
  // The links' ready notices, read by the task worker; outlives the core's registries and workers.
  vantrel::TReadyLinks readyLinks;

  // The metrics' sampler runs on the service thread; made once the run parameters are read, when
  // [METRICS] names a port.
  std::unique_ptr<vantrel::TSiteSampler> sampler;
  {
    vantrel::TCoreOptions coreOptions;
    coreOptions.parts = MakeCoreParts(mainContext, pool, readingWriter, sendQueue, readyLinks, sampler);
    vantrel::TServiceHost host(std::move(coreOptions));
    host.EnableStateReports(vantrel::TServiceStateFile::PathInHome(homePath));
    host.ServiceCreate();
    if (!host.ServiceStart()) {
      host.ServiceDestroy();
      std::cerr << "vantrel: the service could not start; see " << vantrel::Utf8OfPath(homePath / "log" / "SYS.log") << "\n";
      return 1;
    }
    // The bounds of [LIMIT] are known once Config.INI has been read.
    if (vantrel::GAppRunClass != nullptr) {
      const vantrel::TLimitPara limits = vantrel::GAppRunClass->RunPara().Limits;
      logs.SetFolderMaxMB(limits.iLogFolderMaxMB);
      readingWriter.SetLimits(static_cast<std::size_t>(limits.iReadingQueueMax),
                              std::chrono::seconds(limits.iReadingStopWait));
    }
    const vantrel::TRunPara para = vantrel::GAppRunClass != nullptr ? vantrel::GAppRunClass->RunPara() : vantrel::TRunPara{};
    // [METRICS]: without a port nothing is sampled or served (the counters still count).
    std::unique_ptr<vantrel::TDatabaseProbe> databaseProbe = MakeDatabaseProbe(para, pool);
    if (para.iMetrics_Port > 0) {
      sampler = std::make_unique<vantrel::TSiteSampler>(
          vantrel::TSiteSources{.readings = &readingWriter,
                                .sendQueue = &sendQueue,
                                .probe = databaseProbe.get(),
                                .logs = {vantrel::GLogSys, vantrel::GLogGateway, vantrel::GLogDevice, vantrel::GLogWS,
                                         vantrel::GLogBusiness, &sqlLog}},
          vantrel::metrics::ServiceMetrics());
    }
    std::unique_ptr<vantrel::TMetricsEndpoint> metricsEndpoint = sampler ? StartMetricsEndpoint(para, *sampler) : nullptr;
    std::jthread serviceThread([&](std::stop_token stop) {
      host.ServiceExecute(stop);
      boost::asio::post(mainContext, [&] { work.reset(); mainContext.stop(); });
    });
    // Stop, pause and continue, from signals (Linux) or the control manager (Windows).
    vantrel::TControlWatch controls(mainContext, {.stop = [&serviceThread] { serviceThread.request_stop(); },
                                                  .pause = [&host] { host.ServicePause(); },
                                                  .resume = [&host] { host.ServiceContinue(); }});
    mainContext.run();
    controls.Cancel();
    serviceThread.join();
    // The core went at the end of the service thread: what still waits gets iReadingStopWait.
    readingWriter.Stop();
    host.ServiceDestroy();
    metricsEndpoint.reset();  // it reads the sampler, which reads the probe
    sampler.reset();
    databaseProbe.reset();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::os::TuneAllocator();
  CLI::App app{"vantrel: the front-end server between a cloud platform and the prepaid electricity meters of a\n"
               "site. It relays the platform's commands to the meters (over TCP, directly or through gateways),\n"
               "reads every meter on its own timers and keeps the last reading in a local database.",
               "vantrel"};
  std::string home;
  bool showVersion = false;
  bool debugOutput = false;
  bool initHome = false;
  bool install = false;
  bool uninstall = false;
  std::string unitDir = vantrel::Utf8OfPath(vantrel::os::DefaultServiceFolder());
  app.add_option("--home", home, "Home folder (Config.INI, config/, log/); default: $VANTREL_HOME or the "
                                 "folder of the executable");
  app.add_flag("--version", showVersion, "Print the version and exit");
  app.add_flag("--debug-output", debugOutput, "Copy every log text to standard error");
  app.add_flag("--init-home", initHome, "Create the home folder with default Config.INI and config/Database.ini "
                                        "where missing, then exit");
  app.add_flag("--install", install, "Write the systemd unit that runs this executable with --home as its own "
                                     "user (with CAP_SYS_TIME only, sandboxed), give that user the home folder, "
                                     "reload systemd if it runs, then exit");
  app.add_flag("--uninstall", uninstall, "Remove the systemd unit, then exit");
  app.add_option("--unit-dir", unitDir, "Folder of the unit (default /etc/systemd/system)")->type_name("DIR");
  std::string serviceName = vantrel::TServiceHost::kServiceName;
  app.add_option("--service-name", serviceName,
                 "Name of the service for --install/--uninstall (default TAVOPlatVantrel; another name for a "
                 "second instance on the machine, each with its own --home)")
      ->type_name("NAME");
  std::string user;
  app.add_option("--user", user,
                 "For --install: the existing user the service runs as (default: the system user vantrel, "
                 "created when missing)")
      ->type_name("NAME");
  bool printUnit = false;
  std::string unitExecutable;
  app.add_flag("--print-unit", printUnit,
               "Print the systemd unit --install would write (for --home, --user, --service-name) and exit; "
               "for packagers");
  app.add_option("--unit-executable", unitExecutable,
                 "For --print-unit: the executable the unit starts (default: this one)")
      ->type_name("PATH");
  vantrel::os::TUtf8Arguments arguments(argc, argv);  // UTF-8 on Windows too (a Chinese --home)
  CLI11_PARSE(app, arguments.Count(), arguments.Values());
  if (printUnit) return PrintUnit(home, serviceName, user, unitExecutable);
  if (install && uninstall) {
    std::cerr << "vantrel: --install and --uninstall cannot be given together\n";
    return 2;
  }

  if (showVersion) {
    std::cout << "vantrel " << vantrel::GetFileVersionStr() << "\n";
    return 0;
  }
  if (home.empty()) {
    home = vantrel::os::EnvironmentText("VANTREL_HOME");
  }
  vantrel::TAppPara::SetAppPath(home.empty() ? vantrel::TAppPara::ExecutableFolder() : vantrel::PathFromUtf8(home));
  const std::filesystem::path homePath = vantrel::TAppPara::HomePath();

  if (initHome) {
    std::vector<std::filesystem::path> created;
    std::string error;
    if (!vantrel::PrepareHome(homePath, created, error)) {
      std::cerr << "vantrel: " << error << "\n";
      return 1;
    }
    for (const auto& file : created) std::cout << "created " << vantrel::Utf8OfPath(file) << "\n";
    return 0;
  }
  vantrel::SetDebugOutput(debugOutput);
  if (install || uninstall) return RegisterService(install, homePath, unitDir, serviceName, user);

  return vantrel::RunService(serviceName, homePath, [&homePath] { return RunBody(homePath); });
}
