// The window's logic without a toolkit: TManagerPresenter over the fake service control with a
// recording view. The enabled actions per state, the lines of each action (memo and MAG.log), and
// the waits of registering and removing handed to the view's single-shot timer with their delays,
// the actions that change the service held back while one runs.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manager/ManagerPresenter.h"
#include "service/core/LogFile.h"
#include "tests/manager/FakeServiceControl.h"
#include "tests/manager/RecordingView.h"
#include "tests/support/TestSupport.h"

namespace vantrel::manager {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

struct TPresenterFixture {
  explicit TPresenterFixture(TServiceStat state, bool executableThere = true, TManagerOptions options = {}) {
    if (executableThere) std::ofstream(folder / options.executableName) << "#!/bin/sh\n";
    control.state = state;
    TLogOptions logOptions;
    logOptions.folder = folder.Path() / "log";
    log = std::make_unique<THSLog>("MAG.log", true, logOptions);
    options.appFolder = folder.Path();
    presenter = std::make_unique<TManagerPresenter>(view, control, log.get(), options);
    presenter->UpdateActions();
    presenter->FormShow();
    presenter->tmr1Timer();
  }
  Lines LogFileLines() const {
    log->Flush();
    return vantrel::test::ReadLogTexts(folder.Path() / "log" / "MAG.log");
  }

  vantrel::test::TTempDir folder;
  test::TFakeServiceControl control;
  test::TRecordingView view;
  std::unique_ptr<THSLog> log;
  std::unique_ptr<TManagerPresenter> presenter;
};

TEST(ManagerPresenterTest, TitleAndStateText) {
  EXPECT_EQ(WindowTitle(), "TAVOCorvel(Brenta电表)前置[TAVOPlatVantrel]服务管理工具(20240520)");
  TPresenterFixture f(kStateStartPending);
  EXPECT_EQ(f.view.stateText, "正在启动");
  f.control.state = 9;
  f.presenter->tmr1Timer();
  EXPECT_EQ(f.view.stateText, "服务不存在或异常");
}

TEST(ManagerPresenterTest, EnabledActionsFollowTheStateAndTheExecutable) {
  const struct {
    TServiceStat state;
    bool executableThere;
    Lines enabled;
  } cases[] = {
      {kStateUnknown, true, {"btnQuery", "btnCreate"}},
      {kStateStopped, true, {"btnQuery", "btnAct_Startup", "btnDel"}},
      {kStateStartPending, true, {"btnQuery", "btnDel"}},
      {kStateStopPending, true, {"btnQuery", "btnDel"}},
      {kStateRunning, true, {"btnQuery", "btnAct_Stop", "btnDel"}},
      {kStatePaused, true, {"btnQuery", "btnDel"}},
      {kStateUnknown, false, {"btnQuery"}},
      {kStateRunning, false, {"btnQuery"}},
  };
  for (const auto& c : cases) {
    TPresenterFixture f(c.state, c.executableThere);
    EXPECT_EQ(f.view.EnabledButtons(), c.enabled) << "state " << c.state << ", executable " << c.executableThere;
    f.control.calls.clear();
    for (const TActionId id : {TActionId::Startup, TActionId::Stop, TActionId::Register, TActionId::Delete}) {
      if (!f.presenter->ActionEnabled(id)) f.presenter->Execute(id);
    }
    EXPECT_EQ(f.control.calls, Lines{}) << "a disabled action ran, state " << c.state;
  }
}

TEST(ManagerPresenterTest, TheWindowsExecutableIsLookedForByItsName) {
  TManagerOptions options;
  options.executableName = kWindowsServiceExecutable;
  options.timings = {1h, 1ms, 1ms};
  TPresenterFixture missing(kStateUnknown, false, options);
  EXPECT_EQ(missing.view.memo, Lines{"应用程序[Vantrel.exe]...不存在"});
  TPresenterFixture there(kStateUnknown, true, options);
  EXPECT_EQ(there.view.memo, Lines{});
  there.presenter->Execute(TActionId::Register);
  ASSERT_TRUE(there.view.RunTimers(5s));
  EXPECT_EQ(there.control.installedExecutable, there.folder.Path() / "Vantrel.exe");
}

TEST(ManagerPresenterTest, ActionLinesGoToTheMemoAndTheLog) {
  const struct {
    TActionId action;
    TServiceStat state;
    std::string failing;  // the routine that returns false
    std::string throwIn;  // the routine that raises
    Lines lines;
    Lines calls;
  } cases[] = {
      {TActionId::GetState, kStateUnknown, "", "", {"[获取服务状态]...", "[获取服务状态]...True [服务不存在或异常]"}, {"Query"}},
      {TActionId::GetState, kStateStopped, "", "Query", {"[获取服务状态]...", "[获取服务状态] Err - boom"}, {"Query"}},
      {TActionId::Startup, kStateStopped, "Start", "", {"[启动服务]...", "[启动服务]...Fail"}, {"Start"}},
      {TActionId::Stop, kStateRunning, "", "Stop", {"[停止服务]...", "[停止服务] Err - boom"}, {"Stop"}},
      {TActionId::Register, kStateUnknown, "", "",
       {"[注册服务]...", "[注册服务]...True", "[启动服务]...", "[启动服务]...True"},
       {"Install", "WriteDescription", "Start"}},
      {TActionId::Register, kStateUnknown, "Install", "",
       {"[注册服务]...", "[注册服务]...Fail", "[启动服务]...", "[启动服务]...True"}, {"Install", "Start"}},
      {TActionId::Delete, kStateRunning, "", "",
       {"[停止服务]...", "[停止服务]...True", "[卸载服务]...", "[卸载服务]...True"}, {"Stop", "UnInstall"}},
      {TActionId::Delete, kStateStopped, "Stop", "UnInstall",
       {"[停止服务]...", "[停止服务]...Fail", "[卸载服务]...", "[卸载服务] Err - boom"}, {"Stop", "UnInstall"}},
  };
  for (const auto& c : cases) {
    TPresenterFixture f(c.state, true, {{}, {1h, 1ms, 1ms}});
    f.control.calls.clear();
    f.control.installResult = c.failing != "Install";
    f.control.startResult = c.failing != "Start";
    f.control.stopResult = c.failing != "Stop";
    f.control.throwIn = c.throwIn;
    f.presenter->Execute(c.action);
    ASSERT_TRUE(f.view.RunTimers(5s));
    EXPECT_FALSE(f.presenter->Busy());
    EXPECT_EQ(f.view.memo, c.lines) << c.lines.front();
    EXPECT_EQ(f.LogFileLines(), c.lines) << c.lines.front();
    EXPECT_EQ(f.control.calls, c.calls) << c.lines.front();
  }
}

// Registering waits 1 s before it starts the service, removing 5 s between the stop and the
// removal: each wait is one single-shot timer of the view, during which the actions that change
// the service stay disabled and the state is still read every tick.
TEST(ManagerPresenterTest, WaitsGoThroughTheViewsTimer) {
  const struct {
    TActionId action;
    TServiceStat state;
    std::chrono::milliseconds delay;
    Lines linesBefore;
    Lines callsBefore;
  } cases[] = {
      {TActionId::Register, kStateUnknown, 1000ms, {"[注册服务]...", "[注册服务]...True"}, {"Install", "WriteDescription"}},
      {TActionId::Delete, kStateRunning, 5000ms, {"[停止服务]...", "[停止服务]...True", "[卸载服务]..."}, {"Stop"}},
  };
  for (const auto& c : cases) {
    TPresenterFixture f(c.state);
    f.control.calls.clear();
    f.presenter->Execute(c.action);
    ASSERT_EQ(f.view.delays, std::vector<std::chrono::milliseconds>{c.delay});
    EXPECT_TRUE(f.presenter->Busy());
    EXPECT_EQ(f.view.memo, c.linesBefore);
    EXPECT_EQ(f.control.calls, c.callsBefore);
    EXPECT_EQ(f.view.EnabledButtons(), Lines{"btnQuery"});
    // Meanwhile the state is read and shown, and nothing that changes the service starts.
    f.control.state = kStateStopped;
    f.presenter->tmr1Timer();
    EXPECT_EQ(f.view.stateText, "停止");
    EXPECT_EQ(f.view.EnabledButtons(), Lines{"btnQuery"});
    for (const TActionId id : {TActionId::Startup, TActionId::Stop, TActionId::Register, TActionId::Delete}) {
      f.presenter->Execute(id);
    }
    f.presenter->Execute(TActionId::GetState);
    EXPECT_EQ(f.view.delays.size(), 1u);
    // The timer fires: the rest of the sequence runs, and the actions follow the state again.
    f.control.calls.clear();
    auto timer = std::move(f.view.timers.front());
    f.view.timers.clear();
    timer.then();
    EXPECT_FALSE(f.presenter->Busy());
    EXPECT_EQ(f.control.calls, (Lines{c.action == TActionId::Register ? "Start" : "UnInstall"}));
    EXPECT_EQ(f.view.EnabledButtons(), (Lines{"btnQuery", "btnAct_Startup", "btnDel"}));
  }
}

TEST(ManagerPresenterTest, NoRightToManageServicesIsSaidAndRegisteringFails) {
  TPresenterFixture f(kStateUnknown, true, {{}, {1h, 1ms, 1ms}});
  f.control.accessResult = false;
  f.control.installResult = false;
  f.control.startResult = false;
  f.view.memo.clear();
  f.presenter->FormShow();
  EXPECT_EQ(f.view.memo, Lines{"无权管理服务 - no right to write the service records in /nowhere"});
  EXPECT_EQ(f.view.EnabledButtons(), (Lines{"btnQuery", "btnCreate"}));
  f.presenter->Execute(TActionId::Register);
  ASSERT_TRUE(f.view.RunTimers(5s));
  EXPECT_EQ(f.view.memo.back(), "[启动服务]...Fail");
  EXPECT_EQ(f.view.memo.at(2), "[注册服务]...Fail");
}

// When the window is shown the service's self-check runs as a child process (here a script in its
// place): its lines reach the memo and MAG.log as they come, polled through the view's timer, then
// True or Fail by its exit status; one that does not end within the limit is killed and said so.
TEST(ManagerPresenterTest, SelfCheckRunsWhenShownAndItsLinesGoToTheMemo) {
  const struct {
    const char* script;
    Lines lines;
  } cases[] = {
      {"echo 'ok   settings: fine'; printf 'FAIL database: refused\\nlast without end'; exit 1",
       {"[自检]...", "[自检] ok   settings: fine", "[自检] FAIL database: refused", "[自检] last without end",
        "[自检]...Fail"}},
      {"echo \"$@\"; exit 0", {"[自检]...", "[自检] --check --home /srv/vantrel home", "[自检]...True"}},
      {"echo started; exec sleep 30", {"[自检]...", "[自检] started", "[自检] Err - no end within 1 s"}},
  };
  for (const auto& c : cases) {
    TManagerOptions options;
    options.timings = {1h, 1ms, 1ms, 20ms, 1000ms};
    options.serviceHome = "/srv/vantrel home";
    options.makeCheckRun = MakeCheckRun;
    TPresenterFixture f(kStateRunning, false, options);
    const auto executable = f.folder.Path() / options.executableName;
    std::ofstream(executable) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    f.view.memo.clear();
    f.presenter->FormShow();
    EXPECT_TRUE(f.presenter->Checking());
    ASSERT_TRUE(f.view.RunTimers(10s)) << c.script;
    EXPECT_FALSE(f.presenter->Checking());
    EXPECT_EQ(f.view.memo, c.lines) << c.script;
    const Lines logged = f.LogFileLines();  // after the first showing's line on the missing executable
    ASSERT_GE(logged.size(), c.lines.size());
    EXPECT_EQ(Lines(logged.end() - static_cast<std::ptrdiff_t>(c.lines.size()), logged.end()), c.lines) << c.script;
  }
}

}  // namespace
}  // namespace vantrel::manager
