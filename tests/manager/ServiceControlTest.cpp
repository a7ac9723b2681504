// The service-control layer without a window: the systemd state mapping, and the local backend's
// records, state reading and refusals, with a stand-in process named "vantrel" (a copy of sleep).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "manager/LocalServiceControl.h"
#include "manager/ServiceProcess.h"
#include "manager/SystemdServiceControl.h"
#include "manager/UnitState.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceStateFile.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace vantrel::manager {
namespace {

// The expected log lines and the unit file name below spell this name out, so a change here has to
// be made there too.
constexpr const char* kName = "TAVOPlatVantrel";

// The load state decides first: a "masked" unit that is inactive/dead reads as unknown, while a
// "loaded" one with the same two states reads as stopped. The sub-state matters for active units:
// active/running is running, but active/exited has no process left and counts as stopped.
TEST(UnitStateTest, MapsLoadActiveAndSubStates) {
  const struct {
    TUnitStatus unit;
    TServiceStat code;
  } cases[] = {
      {{"not-found", "inactive", "dead"}, kStateUnknown},
      {{"masked", "inactive", "dead"}, kStateUnknown},
      {{"error", "inactive", "dead"}, kStateUnknown},
      {{"bad-setting", "inactive", "dead"}, kStateUnknown},
      {{"", "", ""}, kStateUnknown},
      {{"loaded", "inactive", "dead"}, kStateStopped},
      {{"loaded", "failed", "failed"}, kStateStopped},
      {{"loaded", "activating", "start"}, kStateStartPending},
      {{"loaded", "activating", "auto-restart"}, kStateStartPending},
      {{"loaded", "active", "running"}, kStateRunning},
      {{"loaded", "reloading", "reload"}, kStateRunning},
      {{"loaded", "active", "exited"}, kStateStopped},
      {{"loaded", "deactivating", "stop-sigterm"}, kStateStopPending},
      {{"loaded", "maintenance", "cleaning"}, kStateUnknown},
  };
  for (const auto& c : cases) {
    // All rows fail on this one line, so the message carries the three states that identify the
    // row.
    EXPECT_EQ(StateFromUnit(c.unit), c.code) << c.unit.loadState << "/" << c.unit.activeState << "/" << c.unit.subState;
  }
}

// A process whose executable is named "vantrel": a copy of sleep, reaped by the fixture.
class TStandIn {
 public:
  explicit TStandIn(const std::filesystem::path& folder) {
    const auto exe = folder / "vantrel";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    // posix_spawn takes non-const char pointers, so the arguments live in local strings whose
    // buffers stay valid during the call.
    std::string path = exe.string();
    // Well beyond the 15 s the test waits for an exit, yet short enough that a process left behind
    // ends by itself.
    std::string seconds = "120";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    // On failure the pid's content is unspecified; zero marks "no process" for End and for the
    // test's check.
    if (posix_spawn(&fPid, path.c_str(), nullptr, nullptr, argv, environ) != 0) fPid = 0;
  }
  ~TStandIn() { End(); }
  // A copy would kill and reap the same pid a second time.
  TStandIn(const TStandIn&) = delete;
  TStandIn& operator=(const TStandIn&) = delete;
  int Pid() const { return fPid; }
  // The kill has to come first, or waitpid would block until the sleep runs out. Calling it again
  // does nothing, because the pid is cleared at the end.
  void End() {
    // kill with pid 0 would signal the test's whole process group, and with -1 nearly every
    // process it may reach.
    if (fPid <= 0) return;
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
    fPid = 0;
  }

 private:
  pid_t fPid = 0;
};

class LocalServiceControlTest : public ::testing::Test {
 protected:
  // The log is made before the backend, which is handed a plain pointer to it.
  LocalServiceControlTest() {
    TLogOptions options;
    options.folder = dir.Path() / "log";
    log = std::make_unique<THSLog>("MAG.log", true, options);
    control = std::make_unique<TLocalServiceControl>(dir.Path() / "registry", dir.Path() / "home", log.get());
  }
  std::vector<std::string> LogTexts() {
    // Flushes so that the lines logged so far are in the file when it is read back.
    log->Flush();
    return test::ReadLogTexts(dir.Path() / "log" / "MAG.log");
  }
  // Plays the service's part: leaves the state file a running service would write, with any pid
  // the test wants to claim. The home must be the one given to the backend, or the report is never
  // found.
  void Report(TServiceState state, int pid) {
    std::filesystem::create_directories(dir.Path() / "home");
    TServiceStateFile(TServiceStateFile::PathInHome(dir.Path() / "home")).Write(state, static_cast<std::uint32_t>(pid));
  }

  // Members are destroyed in reverse order: the backend, then the log it points to, then the
  // directory that holds both their files.
  test::TTempDir dir;
  std::unique_ptr<THSLog> log;
  std::unique_ptr<TLocalServiceControl> control;
};

TEST_F(LocalServiceControlTest, WithoutRegistrationEveryRoutineFailsWithItsLine) {
  EXPECT_EQ(control->QueryServiceState(kName), kStateUnknown);
  EXPECT_FALSE(control->StartServices(kName));
  EXPECT_FALSE(control->StopServices(kName));
  EXPECT_FALSE(control->UnInstallServices(kName));
  EXPECT_FALSE(control->WriteDescription(kName, "text"));
  const std::string missing = "service TAVOPlatVantrel is not registered";
  // The whole list is compared, so order and number count too: the state query before these calls
  // must not log anything.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "TLocalServiceControl.StartServices Err - " + missing,
                            "TLocalServiceControl.StopServices Err - " + missing,
                            "TLocalServiceControl.UnInstallServices Err - " + missing,
                            "TLocalServiceControl.WriteDescription Err - " + missing,
                        }));
  // Having no record is different from having no access: the check passes for a registry the test
  // never created.
  std::string reason;
  EXPECT_TRUE(control->CheckAccess(reason)) << reason;
}

TEST_F(LocalServiceControlTest, RegistersOnceKeepsTheDescriptionAndRemoves) {
  // Nothing exists at this path, so registering must not depend on the executable being there.
  ASSERT_TRUE(control->InstallServices(kName, kName, dir.Path() / "bin" / "vantrel"));
  EXPECT_EQ(control->QueryServiceState(kName), kStateStopped);  // registered, never ran
  EXPECT_FALSE(control->InstallServices(kName, kName, dir.Path() / "bin" / "vantrel"));
  ASSERT_TRUE(control->WriteDescription(kName, "TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等"));
  const std::string record = test::ReadFileBytes(control->RecordPath(kName));
  // The trailing newline in each search makes sure the value ends there and is not merely a prefix
  // of a longer one.
  EXPECT_NE(record.find("executable=" + (dir.Path() / "bin" / "vantrel").string() + "\n"), std::string::npos);
  EXPECT_NE(record.find("home=" + (dir.Path() / "home").string() + "\n"), std::string::npos);
  EXPECT_NE(record.find("description=TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等\n"), std::string::npos);
  // The record keeps one key=value per line, so a line break would split the description.
  EXPECT_FALSE(control->WriteDescription(kName, "two\nlines"));
  EXPECT_FALSE(control->StopServices(kName));  // not running
  ASSERT_TRUE(control->UnInstallServices(kName));
  // Removal turns stopped into unknown; the registration alone makes that difference.
  EXPECT_EQ(control->QueryServiceState(kName), kStateUnknown);
  EXPECT_FALSE(std::filesystem::exists(control->RecordPath(kName)));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "TLocalServiceControl.InstallServices Err - service TAVOPlatVantrel is registered already",
                            "TLocalServiceControl.WriteDescription Err - the description must be one line",
                            "TLocalServiceControl.StopServices Err - service TAVOPlatVantrel is not running",
                        }));
}

// The state file is believed only while its writer lives and is a vantrel.
TEST_F(LocalServiceControlTest, StateComesFromTheStateFileAndTheLiveProcess) {
  TStandIn standIn(dir.Path());
  ASSERT_GT(standIn.Pid(), 0);
  ASSERT_TRUE(control->InstallServices(kName, kName, dir.Path() / "vantrel"));
  const struct {
    TServiceState reported;
    bool ownPid;  // the test's own pid: alive, but not a vantrel
    TServiceStat code;
  } cases[] = {
      {TServiceState::StartPending, false, kStateStartPending},
      {TServiceState::Running, false, kStateRunning},
      {TServiceState::StopPending, false, kStateStopPending},
      {TServiceState::Stopped, false, kStateStopped},
      {TServiceState::Running, true, kStateStopped},
  };
  for (const auto& c : cases) {
    // Each row overwrites the previous report, so the backend must read the file anew at each
    // query.
    Report(c.reported, c.ownPid ? static_cast<int>(::getpid()) : standIn.Pid());
    EXPECT_EQ(control->QueryServiceState(kName), c.code) << TServiceStateFile::StateName(c.reported);
  }
  // A running service cannot be started again; stopping it sends SIGTERM.
  Report(TServiceState::Running, standIn.Pid());
  EXPECT_FALSE(control->StartServices(kName));
  EXPECT_TRUE(control->StopServices(kName));
  const auto status = vantrel::test::WaitForExit(standIn.Pid());
  ASSERT_TRUE(status) << "the stand-in still running 15 s after StopServices";
  // sleep keeps the default action for SIGTERM, so its wait status names the signal. That tells
  // the backend's stop apart from the SIGKILL used by End.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // Its last report says "running", but the process is gone: stopped.
  EXPECT_EQ(control->QueryServiceState(kName), kStateStopped);
}

TEST_F(LocalServiceControlTest, WithoutTheRightToKeepRecordsEveryRoutineFails) {
  test::WriteFileBytes(dir.Path() / "file", "not a folder");
  // The registry's parent is a regular file, so no folder can be made below it, not even by root,
  // whom plain permission bits would not stop.
  TLocalServiceControl denied(dir.Path() / "file" / "registry", dir.Path() / "home", log.get());
  std::string reason;
  EXPECT_FALSE(denied.CheckAccess(reason));
  EXPECT_NE(reason.find("is not a folder"), std::string::npos) << reason;
  EXPECT_FALSE(denied.InstallServices(kName, kName, dir.Path() / "vantrel"));
  EXPECT_EQ(denied.QueryServiceState(kName), kStateUnknown);
  EXPECT_FALSE(denied.StartServices(kName));
  EXPECT_FALSE(denied.StopServices(kName));
  EXPECT_FALSE(denied.UnInstallServices(kName));
}

// The systemd backend's unit file, in a temporary unit folder: written as `vantrel --install` writes
// it, given kestrin's description, removed again. systemd is not asked anything for such a folder
// (and does not run here), so the state reads 0 throughout.
TEST(SystemdServiceControlTest, WritesDescribesAndRemovesTheUnitInItsFolder) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "units");
  // No log is passed, so the refusals below must also work without one.
  TSystemdServiceControl control(dir.Path() / "units", dir.Path() / "home", nullptr);
  const auto unit = dir.Path() / "units" / "TAVOPlatVantrel.service";
  ASSERT_TRUE(control.InstallServices(kName, kName, "/opt/vantrel/vantrel"));
  EXPECT_FALSE(control.InstallServices(kName, kName, "/opt/vantrel/vantrel"));  // registered already
  ASSERT_TRUE(control.WriteDescription(kName, "TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等 100%"));
  const std::string text = test::ReadFileBytes(unit);
  // systemd expands % specifiers in unit files, so a literal percent sign is doubled: "100%" is
  // stored as "100%%".
  EXPECT_NE(text.find("\nDescription=TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等 100%%\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nExecStart=/opt/vantrel/vantrel --home " + (dir.Path() / "home").string() + "\n"),
            std::string::npos)
      << text;
  // With this type systemd counts the service as started only once it reports that it is ready.
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  EXPECT_EQ(control.QueryServiceState(kName), kStateUnknown);
  ASSERT_TRUE(control.UnInstallServices(kName));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(control.UnInstallServices(kName));
  EXPECT_FALSE(control.WriteDescription(kName, "text"));
}

// Each call has one thing wrong: first the program is missing in a folder that exists, then
// /bin/true is started in a folder that does not.
TEST(ServiceProcessTest, LaunchReportsAFailedExec) {
  test::TTempDir dir;
  int pid = 0;
  std::string error;
  EXPECT_FALSE(LaunchDetached(dir.Path() / "vantrel", {}, dir.Path(), pid, error));
  EXPECT_NE(error.find("exec failed: No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(LaunchDetached("/bin/true", {}, dir.Path() / "missing", pid, error));
  EXPECT_NE(error.find("chdir failed"), std::string::npos) << error;
}

TEST(ServiceProcessTest, RecognisesLiveProcessesByExecutableName) {
  // Read from the kernel's link, so the test holds whatever its own binary is called.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(ProcessRuns(static_cast<int>(::getpid()), self));
  EXPECT_FALSE(ProcessRuns(static_cast<int>(::getpid()), "vantrel"));
  // Zero and negative pids mean process groups to kill, so they must be refused rather than
  // probed.
  EXPECT_FALSE(ProcessRuns(0, self));
  EXPECT_FALSE(ProcessRuns(-1, self));
  // A zombie is not running.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its pid still exists when
  // ProcessRuns looks at it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_FALSE(ProcessRuns(static_cast<int>(child), self));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vantrel::manager
