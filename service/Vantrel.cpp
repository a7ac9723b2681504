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
#include "service/core/uPubFunc.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/uService.h"
#include "service/links/uObj.h"
#include "service/storage/uSQLConPool.h"
#include "service/transport/UBuffer.h"
#include "service/transport/uServer.h"

namespace {

constexpr const char* kMutexName = "TAVO_PLAT_Vantrel_Mutex";

// The objects of the other layers that the core owns. Until the gateway and device link handlers
// exist, a connection gets its ring and its received bytes are cut into messages and let go.
vantrel::TCoreParts MakeCoreParts(boost::asio::io_context& mainContext, vantrel::TSQLConnPool& pool) {
  vantrel::TCoreParts parts;
  parts.makeGateways = [] { return std::make_shared<vantrel::TGateways>(); };
  parts.makeDevices = [&pool] { return std::make_shared<vantrel::TDevices>(&pool); };
  parts.loadDevices = [](vantrel::TDevices& devices) { return devices.LoadFromDB(); };
  parts.makeLinkService = [&mainContext](vantrel::TLinkKind kind, std::uint16_t port) {
    const bool gateway = kind == vantrel::TLinkKind::Gateway;
    vantrel::TMemoryRings* rings = gateway ? vantrel::GRBuf_Gateway : vantrel::GRBuf_Device;
    auto service = std::make_unique<vantrel::TCommService>(
        port, [&mainContext](std::function<void()> procedure) { boost::asio::post(mainContext, std::move(procedure)); });
    service->RegSocketProc(
        [rings, gateway](vantrel::TCommService&, vantrel::TConnection& c, const std::uint8_t* data, std::int32_t len) {
          rings->WriteEx(c.LinkHandle(), data, len);
          std::uint8_t message[vantrel::TMRingBuffer::kWindow];
          std::int32_t length = 0;
          while (rings->ReadEx(c.LinkHandle(), message, length, gateway)) {
          }
        },
        [rings](vantrel::TCommService&, vantrel::TConnection& c) { rings->add(c.LinkHandle()); },
        [rings](vantrel::TCommService&, vantrel::TConnection& c) { rings->del(c.LinkHandle()); });
    return service;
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

  {
    vantrel::TCoreOptions coreOptions;
    coreOptions.parts = MakeCoreParts(mainContext, pool);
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
