// Kestrin's control-manager backend and its window logic against the real Vantrel.exe under wine's
// service control manager: register, start, running, stop, stopped, remove; the refusals where the
// service is missing or already there, and for an account that may not manage services; the
// presenter driving the same steps as the buttons do; the Win32 window built and driven (where a
// display is there). Run by tests/windows/kestrin-under-wine.sh in a throw-away prefix, with
// KESTRIN_TEST_HOME naming (as a Windows path) a prepared home folder that holds Vantrel.exe. The
// cases share the one service name and run in order.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/ManagerLayout.h"
#include "manager/ManagerPresenter.h"
#include "manager/ScmServiceControl.h"
#include "manager/Win32ManagerWindow.h"
#include "service/core/LogFile.h"
#include "service/core/os/WinText.h"
#include "tests/manager/RecordingView.h"
#include "tests/support/TestSupport.h"

namespace vantrel::manager {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Wine's control manager starts and stops the real service in well under this.
constexpr auto kStateLimit = 60s;

std::filesystem::path Home() {
  const wchar_t* home = _wgetenv(L"KESTRIN_TEST_HOME");
  return home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
}

struct TServiceConfig {
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::wstring command;
  std::wstring account;
};

TServiceConfig ReadConfig(const std::string& name) {
  TServiceConfig config;
  const os::TScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return config;
  const os::TScHandle service(::OpenServiceW(manager.get(), os::Wide(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return config;
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), q, needed, &needed)) return config;
  config = {q->dwServiceType, q->dwStartType, q->dwErrorControl, q->lpBinaryPathName ? q->lpBinaryPathName : L"",
            q->lpServiceStartName ? q->lpServiceStartName : L""};
  return config;
}

std::wstring RegistryDescription(const std::string& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + os::Wide(name);
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Description", RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return L"";
  }
  return buffer;
}

// An opener that refuses as Windows does for an account without the right to manage services:
// connecting and reading are allowed, anything more is "access denied".
SC_HANDLE OpenAsUser(DWORD access) {
  constexpr DWORD kAllowed = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                             STANDARD_RIGHTS_READ;
  if ((access & ~kAllowed) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return ::OpenSCManagerW(nullptr, nullptr, access);
}

class KestrinScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = Home();
    ASSERT_FALSE(home.empty()) << "KESTRIN_TEST_HOME names no folder";
    ASSERT_TRUE(std::filesystem::is_regular_file(home / kWindowsServiceExecutable)) << os::PathText(home);
    TLogOptions options;
    options.folder = logFolder.Path();
    log = std::make_unique<THSLog>("MAG.log", true, options);
    scm = std::make_unique<TScmServiceControl>(log.get());
    // Each case starts and ends without the service.
    ASSERT_EQ(scm->QueryServiceState(kServiceName), kStateUnknown) << "a case before left the service registered";
  }
  void TearDown() override {
    if (scm && scm->QueryServiceState(kServiceName) != kStateUnknown) {
      scm->UnInstallServices(kServiceName);
      vantrel::test::Eventually([&] { return scm->QueryServiceState(kServiceName) == kStateUnknown; }, kStateLimit);
    }
  }
  bool ReachesState(TServiceStat wanted) {
    return vantrel::test::Eventually([&] { return scm->QueryServiceState(kServiceName) == wanted; }, kStateLimit);
  }
  Lines LogLines() {
    log->Flush();
    return vantrel::test::ReadLogTexts(logFolder.Path() / "MAG.log");
  }
  bool Logged(const std::string& part) {
    const Lines lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::filesystem::path home;
  vantrel::test::TTempDir logFolder;
  std::unique_ptr<THSLog> log;
  std::unique_ptr<TScmServiceControl> scm;
};

TEST_F(KestrinScmTest, RegisterStartStopRemoveTheRealService) {
  const std::filesystem::path exe = home / kWindowsServiceExecutable;
  std::string reason;
  EXPECT_TRUE(scm->CheckAccess(reason)) << reason;
  EXPECT_EQ(scm->BackendName(), "scm");

  ASSERT_TRUE(scm->InstallServices(kServiceName, kDisplayName, exe)) << testing::PrintToString(LogLines());
  const TServiceConfig config = ReadConfig(kServiceName);
  EXPECT_EQ(config.type, 0x110u);  // own process, interacting with the desktop
  EXPECT_EQ(config.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(os::Utf8(config.command), "\"" + os::PathText(exe) + "\"");
  EXPECT_TRUE(config.account.empty() || config.account == L"LocalSystem") << os::Utf8(config.account);
  EXPECT_TRUE(scm->WriteDescription(kServiceName, kServiceDescription));
  EXPECT_EQ(os::Utf8(RegistryDescription(kServiceName)), kServiceDescription);
  EXPECT_EQ(scm->QueryServiceState(kServiceName), kStateStopped);

  ASSERT_TRUE(scm->StartServices(kServiceName)) << testing::PrintToString(LogLines());
  ASSERT_TRUE(ReachesState(kStateRunning)) << "state " << scm->QueryServiceState(kServiceName);
  EXPECT_FALSE(scm->StartServices(kServiceName)) << "a running service started again";

  ASSERT_TRUE(scm->StopServices(kServiceName)) << testing::PrintToString(LogLines());
  ASSERT_TRUE(ReachesState(kStateStopped)) << "state " << scm->QueryServiceState(kServiceName);
  EXPECT_FALSE(scm->StopServices(kServiceName)) << "a stopped service stopped again";

  ASSERT_TRUE(scm->UnInstallServices(kServiceName)) << testing::PrintToString(LogLines());
  EXPECT_TRUE(ReachesState(kStateUnknown)) << "state " << scm->QueryServiceState(kServiceName);
}

TEST_F(KestrinScmTest, RefusesWhereTheServiceIsMissingOrAlreadyThere) {
  const struct {
    const char* routine;
    std::function<bool()> call;
  } missing[] = {
      {"StartServices", [&] { return scm->StartServices(kServiceName); }},
      {"StopServices", [&] { return scm->StopServices(kServiceName); }},
      {"UnInstallServices", [&] { return scm->UnInstallServices(kServiceName); }},
      {"WriteDescription", [&] { return scm->WriteDescription(kServiceName, kServiceDescription); }},
  };
  for (const auto& m : missing) {
    EXPECT_FALSE(m.call()) << m.routine << " on a missing service";
    EXPECT_TRUE(Logged(std::string("TScmServiceControl.") + m.routine + " Err - ")) << m.routine;
  }
  EXPECT_EQ(scm->QueryServiceState(kServiceName), kStateUnknown);
  EXPECT_TRUE(Logged("TScmServiceControl.StartServices Err - service TAVOPlatVantrel does not exist"));

  ASSERT_TRUE(scm->InstallServices(kServiceName, kDisplayName, home / kWindowsServiceExecutable));
  EXPECT_FALSE(scm->InstallServices(kServiceName, kDisplayName, home / "Other.exe"));
  EXPECT_TRUE(Logged("TScmServiceControl.InstallServices Err - service TAVOPlatVantrel is registered already"));
  // The first registration stands.
  EXPECT_EQ(os::Utf8(ReadConfig(kServiceName).command), "\"" + os::PathText(home / kWindowsServiceExecutable) + "\"");
}

TEST_F(KestrinScmTest, AnAccountWithoutTheRightGetsRefusals) {
  TScmServiceControl user(log.get(), &OpenAsUser);
  std::string reason;
  EXPECT_FALSE(user.CheckAccess(reason));
  EXPECT_NE(reason.find("may not manage services"), std::string::npos) << reason;
  EXPECT_FALSE(user.InstallServices(kServiceName, kDisplayName, home / kWindowsServiceExecutable));
  EXPECT_EQ(user.QueryServiceState(kServiceName), kStateUnknown);
  // Registered by an administrator: the user reads its state but changes nothing.
  ASSERT_TRUE(scm->InstallServices(kServiceName, kDisplayName, home / kWindowsServiceExecutable));
  EXPECT_EQ(user.QueryServiceState(kServiceName), kStateStopped);
  EXPECT_FALSE(user.StartServices(kServiceName));
  EXPECT_FALSE(user.UnInstallServices(kServiceName));
  EXPECT_EQ(scm->QueryServiceState(kServiceName), kStateStopped);

  // The window over it: the refusal is said, registering is offered and fails.
  test::TRecordingView view;
  TManagerOptions options{home, {1h, 10ms, 10ms}, kWindowsServiceExecutable};
  ASSERT_TRUE(scm->UnInstallServices(kServiceName));
  ASSERT_TRUE(ReachesState(kStateUnknown));
  TManagerPresenter presenter(view, user, log.get(), options);
  presenter.FormShow();
  presenter.tmr1Timer();
  ASSERT_EQ(view.memo.size(), 1u);
  EXPECT_EQ(view.memo[0].rfind("无权管理服务 - this account may not manage services", 0), 0u) << view.memo[0];
  EXPECT_EQ(view.stateText, "服务不存在或异常");
  EXPECT_EQ(view.EnabledButtons(), (Lines{"btnQuery", "btnCreate"}));
  presenter.Execute(TActionId::Register);
  ASSERT_TRUE(view.RunTimers(10s));
  EXPECT_EQ(view.memo, (Lines{view.memo[0], "[注册服务]...", "[注册服务]...Fail", "[启动服务]...", "[启动服务]...Fail"}));
  EXPECT_EQ(scm->QueryServiceState(kServiceName), kStateUnknown);
}

// The buttons' steps through the presenter, on the real service: register (and start), stop,
// start, remove while it runs.
TEST_F(KestrinScmTest, ThePresenterDrivesTheRealService) {
  test::TRecordingView view;
  TManagerPresenter presenter(view, *scm, log.get(), {home, {1h, 200ms, 200ms}, kWindowsServiceExecutable});
  presenter.UpdateActions();
  presenter.FormShow();
  presenter.tmr1Timer();
  EXPECT_EQ(view.memo, Lines{});
  EXPECT_EQ(view.stateText, "服务不存在或异常");
  EXPECT_EQ(view.EnabledButtons(), (Lines{"btnQuery", "btnCreate"}));
  const auto tickUntil = [&](const char* text) {
    return vantrel::test::Eventually([&] { return presenter.tmr1Timer(), view.stateText == text; }, kStateLimit);
  };

  presenter.Execute(TActionId::Register);
  ASSERT_TRUE(view.RunTimers(10s));
  EXPECT_EQ(view.memo, (Lines{"[注册服务]...", "[注册服务]...True", "[启动服务]...", "[启动服务]...True"}));
  EXPECT_TRUE(Logged("[注册服务]...True")) << "the memo's lines go to MAG.log too";
  EXPECT_EQ(os::Utf8(RegistryDescription(kServiceName)), kServiceDescription);
  ASSERT_TRUE(tickUntil("正在运行")) << view.stateText;
  EXPECT_EQ(view.EnabledButtons(), (Lines{"btnQuery", "btnAct_Stop", "btnDel"}));

  view.memo.clear();
  presenter.Execute(TActionId::Stop);
  EXPECT_EQ(view.memo, (Lines{"[停止服务]...", "[停止服务]...True"}));
  ASSERT_TRUE(tickUntil("停止")) << view.stateText;
  EXPECT_EQ(view.EnabledButtons(), (Lines{"btnQuery", "btnAct_Startup", "btnDel"}));

  view.memo.clear();
  presenter.Execute(TActionId::Startup);
  EXPECT_EQ(view.memo, (Lines{"[启动服务]...", "[启动服务]...True"}));
  ASSERT_TRUE(tickUntil("正在运行")) << view.stateText;

  view.memo.clear();
  presenter.Execute(TActionId::Delete);
  ASSERT_TRUE(view.RunTimers(10s));
  EXPECT_EQ(view.memo, (Lines{"[停止服务]...", "[停止服务]...True", "[卸载服务]...", "[卸载服务]...True"}));
  ASSERT_TRUE(tickUntil("服务不存在或异常")) << view.stateText;
  EXPECT_EQ(view.EnabledButtons(), (Lines{"btnQuery", "btnCreate"}));

  view.memo.clear();
  presenter.Execute(TActionId::GetState);
  EXPECT_EQ(view.memo, (Lines{"[获取服务状态]...", "[获取服务状态]...True [服务不存在或异常]"}));
}

std::string TextOf(HWND control) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return os::Utf8(text);
}

// Dispatches the thread's messages (the window's ticks and timers) until `done` holds or `limit`
// has passed; its last answer.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(10);
  }
}

// The Win32 window over the same presenter: its controls carry the layout's texts and places, its
// buttons run the actions on the real service and follow the state. Skipped where wine has no
// display to create windows on (kestrin-under-wine.sh gives it a virtual one).
TEST_F(KestrinScmTest, TheWin32WindowDrivesTheRealService) {
  std::unique_ptr<TWin32ManagerWindow> window;
  try {
    window = std::make_unique<TWin32ManagerWindow>(*scm, log.get(),
                                                   TManagerOptions{home, {50ms, 200ms, 200ms}, kWindowsServiceExecutable});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no window can be created here: " << e.what();
  }
  window->Show(SW_SHOWNORMAL);
  EXPECT_EQ(TextOf(window->Handle()), WindowTitle());
  RECT client{};
  ::GetClientRect(window->Handle(), &client);
  EXPECT_EQ(client.right - client.left, kClientWidth);
  EXPECT_EQ(client.bottom - client.top, kClientHeight);
  const auto placeOf = [&](HWND control) {
    RECT r{};
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(nullptr, window->Handle(), reinterpret_cast<POINT*>(&r), 2);
    return std::vector<long>{r.left, r.top, r.right - r.left, r.bottom - r.top};
  };
  std::vector<TControlPlace> places{kStateCaption, kMemo};
  for (const TButtonPlace& b : kButtons) places.push_back(b.place);
  for (const TControlPlace& p : places) {
    const HWND control = window->Control(p.name);
    ASSERT_NE(control, nullptr) << p.name;
    if (*p.text != '\0') {
      EXPECT_EQ(TextOf(control), p.text) << p.name;
    }
    std::vector<long> place = placeOf(control);
    // A label may be wider than laid out, to fit its text in the font that stands in.
    if (std::string_view(p.name) == kStateCaption.name && place[2] >= p.width) place[2] = p.width;
    EXPECT_EQ(place, (std::vector<long>{p.left, p.top, p.width, p.height})) << p.name;
  }
  const auto enabledButtons = [&] {
    Lines names;
    for (const TButtonPlace& b : kButtons) {
      if (::IsWindowEnabled(window->Control(b.place.name))) names.emplace_back(b.place.name);
    }
    return names;
  };
  const auto stateShown = [&](const char* text) {
    return PumpUntil([&] { return TextOf(window->Control("lbl_1")) == text; }, kStateLimit);
  };
  const auto click = [&](const char* button) { ::SendMessageW(window->Control(button), BM_CLICK, 0, 0); };

  ASSERT_TRUE(stateShown("服务不存在或异常")) << TextOf(window->Control("lbl_1"));
  EXPECT_EQ(enabledButtons(), (Lines{"btnQuery", "btnCreate"}));
  click("btnQuery");
  EXPECT_EQ(os::Utf8(window->MemoText()), "[获取服务状态]...\r\n[获取服务状态]...True [服务不存在或异常]");

  click("btnCreate");
  ASSERT_TRUE(stateShown("正在运行")) << TextOf(window->Control("lbl_1"));
  EXPECT_EQ(enabledButtons(), (Lines{"btnQuery", "btnAct_Stop", "btnDel"}));
  EXPECT_NE(os::Utf8(window->MemoText()).find("[注册服务]...True\r\n[启动服务]...\r\n[启动服务]...True"), std::string::npos);

  click("btnDel");
  EXPECT_EQ(enabledButtons(), Lines{"btnQuery"});  // while it waits
  ASSERT_TRUE(stateShown("服务不存在或异常")) << TextOf(window->Control("lbl_1"));
  ASSERT_TRUE(PumpUntil([&] { return !window->Presenter().Busy(); }, kStateLimit));
  EXPECT_EQ(enabledButtons(), (Lines{"btnQuery", "btnCreate"}));
  EXPECT_NE(os::Utf8(window->MemoText()).find("[卸载服务]...True"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::manager
