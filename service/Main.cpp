// vantrel: the service. Runs in the foreground as a daemon; SIGTERM/SIGINT stop it, SIGUSR1/SIGUSR2
// pause and continue it. The main thread runs an io_context for procedures posted to it (and the
// signal handling); the service thread runs the host loop.
#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "service/core/AppPath.h"
#include "service/core/DebugOutput.h"
#include "service/core/GlobalBinding.h"
#include "service/core/HomeFolder.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/ExclusiveFile.h"
#include "service/core/Utilities.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/ServiceHost.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/Registries.h"
#include "service/platform/CommandIntake.h"
#include "service/platform/SendQueue.h"
#include "service/platform/WebSocketClient.h"
#include "service/storage/ConnectionPool.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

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

// The objects of the other layers that the core owns: the registries (on the database pool) and
// the two TCP services with their connection handlers.
vantrel::TCoreParts MakeCoreParts(boost::asio::io_context& mainContext, vantrel::TSQLConnPool& pool,
                                  vantrel::TWSSendQueue& sendQueue) {
  using namespace vantrel;
  TCoreParts parts;
  parts.makeGateways = [] { return std::make_shared<TGateways>(); };
  parts.makeDevices = [&pool] { return std::make_shared<TDevices>(&pool); };
  parts.loadDevices = [](TDevices& devices) { return devices.LoadFromDB(); };
  parts.makeLinkService = [&mainContext, &sendQueue](TLinkKind kind, std::uint16_t port, TAppRunClass& core) {
    sendQueue.SetPreposeCode(core.RunPara().sPlat_SN);
    auto service = std::make_unique<TCommService>(
        port, [&mainContext](std::function<void()> procedure) { boost::asio::post(mainContext, std::move(procedure)); });
    const bool gateway = kind == TLinkKind::Gateway;
    TLinkContext ctx{*core.Gateways(), *core.Devices(), sendQueue, gateway ? *GRBuf_Gateway : *GRBuf_Device};
    ctx.reTrySendCount = [&core] { return core.RunPara().iReTrySendCount; };
    if (gateway) {
      RegisterHandlers(*service, std::make_shared<TSocketEvent_Gateway>(std::move(ctx)));
    } else {
      RegisterHandlers(*service, std::make_shared<TSocketEvent_Device>(std::move(ctx)));
    }
    return service;
  };
  parts.makePlatformClient = [&sendQueue](const std::string& url, const std::string& preposeCode,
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
    return std::make_unique<TWebSocket>(std::move(options));
  };
  return parts;
}

// Waits for the stop, pause and continue signals on the main thread's io_context.
void WatchSignals(boost::asio::signal_set& signals, vantrel::TServiceHost& host, std::jthread& serviceThread) {
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (signal == SIGUSR1) {
      host.ServicePause();
    } else if (signal == SIGUSR2) {
      host.ServiceContinue();
    } else {
      serviceThread.request_stop();
      return;  // the service thread ends the main loop when it has stopped
    }
    WatchSignals(signals, host, serviceThread);
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Vantrel: front-end server for prepaid electricity meters", "vantrel"};
  std::string home;
  bool showVersion = false;
  bool debugOutput = false;
  bool initHome = false;
  app.add_option("--home", home, "Home folder (Config.INI, config/, log/); default: $VANTREL_HOME or the "
                                 "folder of the executable");
  app.add_flag("--version", showVersion, "Print the version and exit");
  app.add_flag("--debug-output", debugOutput, "Copy every log text to standard error");
  app.add_flag("--init-home", initHome, "Create the home folder with default Config.INI and config/Database.ini "
                                        "where missing, then exit");
  CLI11_PARSE(app, argc, argv);

  if (showVersion) {
    std::cout << "vantrel " << vantrel::GetFileVersionStr() << "\n";
    return 0;
  }
  if (home.empty()) {
    if (const char* env = std::getenv("VANTREL_HOME"); env != nullptr && *env != '\0') home = env;
  }
  vantrel::TAppPara::SetAppPath(home.empty() ? vantrel::TAppPara::ExecutableFolder() : std::filesystem::path(home));
  const std::filesystem::path homePath = vantrel::TAppPara::AppPath();

  if (initHome) {
    std::vector<std::filesystem::path> created;
    std::string error;
    if (!vantrel::PrepareHome(homePath, created, error)) {
      std::cerr << "vantrel: " << error << "\n";
      return 1;
    }
    for (const auto& file : created) std::cout << "created " << file.string() << "\n";
    return 0;
  }
  vantrel::SetDebugOutput(debugOutput);

  // Process-wide objects, in order; they live until the end of main.
  vantrel::TServiceLogs logs;
  vantrel::TMemoryRings gatewayRings;
  vantrel::TMemoryRings deviceRings;
  vantrel::TGlobalBinding<vantrel::TMemoryRings> gatewayRingsBinding(vantrel::GRBuf_Gateway, &gatewayRings);
  vantrel::TGlobalBinding<vantrel::TMemoryRings> deviceRingsBinding(vantrel::GRBuf_Device, &deviceRings);

  // Single instance per home folder: a second copy ends at once, silently.
  vantrel::os::TExclusiveFile instanceLock;
  std::error_code ec;
  std::filesystem::create_directories(homePath, ec);
  const auto lockResult = instanceLock.Open(homePath / (std::string(kMutexName) + ".lock"));
  if (lockResult == vantrel::os::TExclusiveFile::TOpenResult::Held) return 0;
  if (lockResult == vantrel::os::TExclusiveFile::TOpenResult::Failed) {
    std::cerr << "vantrel: cannot take the instance lock in " << homePath.string() << ": "
              << instanceLock.LastError() << "\n";
    return 1;
  }

  vantrel::WriteLogF(vantrel::GLogSys, vantrel::TQLogLevel::llMessage, "最大打开文件数-{}",
                     vantrel::os::RaiseOpenFileLimit());

  boost::asio::io_context mainContext;
  auto work = boost::asio::make_work_guard(mainContext);
  boost::asio::signal_set signals(mainContext, SIGINT, SIGTERM);
  signals.add(SIGUSR1);
  signals.add(SIGUSR2);

  // The database pool comes before the core and outlives it. Its log rolls at 2 MiB.
  vantrel::TLogOptions sqlLogOptions;
  sqlLogOptions.maxFileSize = 2 * 1024 * 1024;
  vantrel::THSLog sqlLog("SQLConnPool.log", true, sqlLogOptions);
  vantrel::TSQLConnPool pool(vantrel::TDataBaseChannel::iDBChlServer, {homePath, &sqlLog, nullptr});
  vantrel::TWSSendQueue sendQueue;
  vantrel::TGlobalBinding<vantrel::TWSSendQueue> sendQueueBinding(vantrel::WSSendQueue, &sendQueue);

  {
    vantrel::TCoreOptions coreOptions;
    coreOptions.parts = MakeCoreParts(mainContext, pool, sendQueue);
    vantrel::TServiceHost host(std::move(coreOptions));
    host.ServiceCreate();
    if (!host.ServiceStart()) {
      host.ServiceDestroy();
      std::cerr << "vantrel: the service could not start; see " << (homePath / "log" / "SYS.log").string() << "\n";
      return 1;
    }
    std::jthread serviceThread([&](std::stop_token stop) {
      host.ServiceExecute(stop);
      boost::asio::post(mainContext, [&] { work.reset(); mainContext.stop(); });
    });
    WatchSignals(signals, host, serviceThread);
    mainContext.run();
    signals.cancel();
    serviceThread.join();
    host.ServiceDestroy();
  }
  return 0;
}
