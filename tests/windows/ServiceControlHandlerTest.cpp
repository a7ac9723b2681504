// The control manager's requests through the service's own handler, called as the manager's
// dispatcher calls it. No program can make a control manager send the pre-shutdown or shutdown
// notice (ControlService refuses both, on Windows as under wine, and wine's own shutdown of its
// session sends neither), so the test hands the handler those codes itself; the stop, pause and
// continue the manager does send are also run through Vantrel.exe under wine's control manager
// (service-under-wine.sh, site-under-wine.sh).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/app/ServiceHost.h"
#include "service/core/ServiceLogs.h"
#include "service/app/HostControls.h"
#include "service/os/ServiceControl.h"
#include "service/os/ServiceControlHandler.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// Handlers that note which of them ran.
TControlHandlers Noting(std::vector<std::string>& ran) {
  return {.stop = [&ran] { ran.push_back("stop"); },
          .pause = [&ran] { ran.push_back("pause"); },
          .resume = [&ran] { ran.push_back("resume"); },
          .shutdown = [&ran] { ran.push_back("shutdown"); }};
}

TEST(ServiceControlHandler, EachCodeReachesItsHandlerOnTheWatchsContextOnly) {
  struct TCase {
    DWORD control;
    DWORD answer;
    std::vector<std::string> ran;
  };
  const TCase cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, {"stop"}},
      {SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, {"shutdown"}},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, {"shutdown"}},
      {SERVICE_CONTROL_PAUSE, NO_ERROR, {"pause"}},
      {SERVICE_CONTROL_CONTINUE, NO_ERROR, {"resume"}},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, {}},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {200, ERROR_CALL_NOT_IMPLEMENTED, {}},  // a code of the service's own range it does not define
  };
  for (const auto& c : cases) {
    boost::asio::io_context context;
    std::vector<std::string> ran;
    TControlWatch watch(context, Noting(ran));
    EXPECT_EQ(OnServiceControl(c.control, 0, nullptr, nullptr), c.answer) << "control " << c.control;
    EXPECT_TRUE(ran.empty()) << "control " << c.control << ": the handler only posts; the work runs on the context";
    context.poll();
    EXPECT_EQ(ran, c.ran) << "control " << c.control;
  }
}

TEST(ServiceControlHandler, AfterAStopOrAShutdownNothingMoreIsDelivered) {
  const DWORD firsts[] = {SERVICE_CONTROL_STOP, SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN};
  for (const DWORD first : firsts) {
    boost::asio::io_context context;
    std::vector<std::string> ran;
    TControlWatch watch(context, Noting(ran));
    OnServiceControl(first, 0, nullptr, nullptr);
    // The shutdown notice that follows an unfinished pre-shutdown, a stop during a shutdown, a late
    // pause: the manager may send them, and the stop under way stays the only one.
    for (const DWORD later : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_STOP, SERVICE_CONTROL_PAUSE}) {
      EXPECT_EQ(OnServiceControl(later, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    }
    context.poll();
    EXPECT_EQ(ran.size(), 1u) << "first control " << first;
  }
}

TEST(ServiceControlHandler, AShutdownWithoutItsOwnHandlerStops) {
  boost::asio::io_context context;
  std::vector<std::string> ran;
  TControlHandlers handlers = Noting(ran);
  handlers.shutdown = nullptr;
  TControlWatch watch(context, std::move(handlers));
  OnServiceControl(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr);
  context.poll();
  EXPECT_EQ(ran, std::vector<std::string>{"stop"});
}

TEST(ServiceControlHandler, NothingIsDeliveredOnceTheWatchIsGone) {
  boost::asio::io_context context;
  std::vector<std::string> ran;
  {
    TControlWatch watch(context, Noting(ran));
  }
  EXPECT_EQ(OnServiceControl(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  context.poll();
  EXPECT_TRUE(ran.empty());
}

// The handlers the service runs with: the system's shutdown notice is logged as "ServiceShutdown"
// in SYS.log and stops the service as a stop does; a stop alone logs no such line.
TEST(ServiceControlHandler, TheServiceLogsServiceShutdownAndStopsOnAShutdownNotice) {
  struct TCase {
    DWORD control;
    bool logged;
  };
  for (const TCase c : {TCase{SERVICE_CONTROL_PRESHUTDOWN, true}, TCase{SERVICE_CONTROL_SHUTDOWN, true},
                        TCase{SERVICE_CONTROL_STOP, false}}) {
    test::TTempDir dir;
    TLogOptions logOptions;
    logOptions.folder = dir / "log";
    TServiceLogs logs(logOptions);
    TStopSignal closing;
    TServiceHost host({SystemClock(), closing, metrics::ServiceMetrics()}, {});
    boost::asio::io_context context;
    int stops = 0;
    TControlWatch watch(context, HostControlHandlers(host, [&stops] { ++stops; }));
    OnServiceControl(c.control, 0, nullptr, nullptr);
    context.poll();
    EXPECT_EQ(stops, 1) << "control " << c.control;
    logs.FlushAll();
    const auto texts = test::ReadLogTexts(dir / "log" / "SYS.log");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ServiceShutdown"), c.logged ? 1 : 0) << "control " << c.control;
  }
}

}  // namespace
}  // namespace vantrel
