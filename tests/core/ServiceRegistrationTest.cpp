// The systemd unit of --install / --uninstall, written into temporary folders only: systemd's own
// folder is never touched, and a unit in any other folder is never reloaded or enabled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "service/app/ServiceHost.h"
#include "service/core/os/ServiceAccount.h"
#include "service/core/os/ServiceRegistration.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// Leaves user unset, which yields the plain unit without account or sandbox lines. The home goes
// in twice, as the --home argument and as the working folder, and a test that changes one must
// change the other if it needs them to agree.
os::TServiceDefinition Definition(const std::string& exe, const std::string& home) {
  os::TServiceDefinition d;
  d.name = TServiceHost::kServiceName;
  d.description = TServiceHost::kServiceDescription;
  d.executable = exe;
  d.arguments = {"--home", home};
  d.workingFolder = home;
  return d;
}

TEST(ServiceUnit, TextOfTheService) {
  std::string text;
  std::string error;
  ASSERT_TRUE(os::ServiceDefinitionText(Definition("/opt/vantrel/bin/vantrel", "/srv/vantrel"), text, error))
      << error;
  // The full text is compared, so a directive added, dropped or moved fails here. With Type=notify
  // systemd counts the service as started only once the process reports itself ready.
  EXPECT_EQ(text,
            "# Written by vantrel --install; vantrel --uninstall removes it.\n"
            "[Unit]\n"
            "Description=Corvel(电控前置)服务程序，提供通讯服务、业务服务等\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/vantrel/bin/vantrel --home /srv/vantrel\n"
            "WorkingDirectory=/srv/vantrel\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// systemd expands % in all three lines, so it is doubled everywhere. ExecStart is also split at
// spaces and expands $, so /srv/50% "x" $HOME turns into a quoted word with \" and $$.
// WorkingDirectory takes the rest of its line as one path, so there the quotes and the $ stay as
// they are.
TEST(ServiceUnit, QuotesAndEscapesWhatSystemdWouldInterpret) {
  auto d = Definition("/opt/my apps/vantrel", "/srv/50% \"x\" $HOME");
  d.description = "100% up";
  std::string text;
  std::string error;
  ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
  // The line breaks around the searched text tie the match to a whole line, so extra characters
  // before or after the value would fail.
  EXPECT_NE(text.find("\nDescription=100%% up\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/my apps/vantrel\" --home \"/srv/50%% \\\"x\\\" $$HOME\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWorkingDirectory=/srv/50%% \"x\" $HOME\n"), std::string::npos) << text;
}

TEST(ServiceUnit, RefusesValuesAUnitCannotCarry) {
  std::string text;
  std::string error;
  EXPECT_FALSE(os::ServiceDefinitionText(Definition("vantrel", "/srv/v"), text, error));
  EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
  // A line break in a value would end its directive and begin another one, here ExecStartPre, so
  // it is refused instead of escaped.
  EXPECT_FALSE(
      os::ServiceDefinitionText(Definition("/opt/v", "/srv/v\nExecStartPre=/bin/evil"), text, error));
  EXPECT_FALSE(os::ServiceDefinitionText(Definition("/opt/v\\x", "/srv/v"), text, error));
  auto d = Definition("/opt/v", "/srv/v");
  d.description = "two\nlines";
  EXPECT_FALSE(os::ServiceDefinitionText(d, text, error));
  d = Definition("/opt/v", "/srv/v");
  // The name becomes the unit's file name, and one with a path in it would place the file outside
  // the unit folder.
  d.name = "../evil";
  EXPECT_FALSE(os::ServiceDefinitionText(d, text, error));
  // Still empty after five refusals: a failed call leaves the output text alone.
  EXPECT_TRUE(text.empty());
}

TEST(ServiceUnit, InstallWritesReplacesAndUninstallRemoves) {
  test::TTempDir units;
  // The file name is the service name followed by .service; the uninstall below gets just the name
  // and has to arrive at the same path.
  const auto unit = units / "TAVOPlatVantrel.service";
  const auto definition = Definition("/opt/vantrel/bin/vantrel", "/srv/vantrel");
  std::vector<std::string> done;
  std::string error;
  ASSERT_TRUE(os::InstallService(definition, units.Path(), done, error)) << error;
  // Only the first entry is pinned, as the file step; what else is reported may change without
  // breaking this test.
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done[0], "wrote unit " + unit.string());
  std::string expected;
  ASSERT_TRUE(os::ServiceDefinitionText(definition, expected, error));
  EXPECT_EQ(test::ReadFileBytes(unit), expected);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // Owner may write, everyone may read, whatever umask the installing shell had.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  done.clear();
  // Installing over an existing unit is allowed and differs only in the word reported, so
  // --install can be repeated after a change.
  ASSERT_TRUE(os::InstallService(definition, units.Path(), done, error)) << error;
  EXPECT_EQ(done.at(0), "replaced unit " + unit.string());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units.Path()), {}), 1);  // no temporary left

  // A boot link made by an enable while systemd was not running goes with the unit.
  std::filesystem::create_directories(units / "multi-user.target.wants");
  std::filesystem::create_symlink(unit, units / "multi-user.target.wants" / "TAVOPlatVantrel.service");
  done.clear();
  ASSERT_TRUE(os::UninstallService(TServiceHost::kServiceName, units.Path(), done, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(unit));
  // is_symlink looks at the link itself. exists would follow it to the unit, which is already
  // gone, and so would answer false even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::is_symlink(units / "multi-user.target.wants" / "TAVOPlatVantrel.service"));
  EXPECT_NE(std::find(done.begin(), done.end(), "removed unit " + unit.string()), done.end());

  done.clear();
  // A second uninstall is an error and not a silent success, and it reports no steps.
  EXPECT_FALSE(os::UninstallService(TServiceHost::kServiceName, units.Path(), done, error));
  EXPECT_NE(error.find("is not installed"), std::string::npos) << error;
  EXPECT_TRUE(done.empty());
}

// The unit folder is not created on demand: a wrong path gives an error instead of a unit in a
// place where systemd does not look.
TEST(ServiceUnit, AMissingUnitFolderIsAnError) {
  test::TTempDir dir;
  std::vector<std::string> done;
  std::string error;
  EXPECT_FALSE(os::InstallService(Definition("/opt/v", "/srv/v"), dir / "nope", done, error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
  EXPECT_TRUE(done.empty());
}

// A unit that cannot be put in place (a folder with something in it stands at its path) fails, and
// leaves neither a temporary file nor anything else beside it.
TEST(ServiceUnit, AUnitThatCannotBePutInPlaceLeavesNoTemporaryFile) {
  test::TTempDir dir;
  const auto path = dir / "vantrel.service";
  std::filesystem::create_directories(path / "inside");
  EXPECT_THROW(os::WriteUnitFile(path, "[Unit]\n"), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "vantrel.service.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

// Run as its own user, the service keeps one privilege (setting the clock) and sees the file system
// read-only but for its home folder.
TEST(ServiceUnit, TextOfTheServiceRunAsItsUser) {
  auto d = Definition("/opt/vantrel/bin/vantrel", "/srv/vantrel");
  // A user name is what adds the lines from User= to UMask=, between WorkingDirectory and Restart;
  // the rest equals the plain unit. ProtectSystem=strict makes the file system read-only, so
  // without ReadWritePaths the service could not write its logs or its state file in the home.
  d.user = "vantrel";
  std::string text;
  std::string error;
  ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
  EXPECT_EQ(text,
            "# Written by vantrel --install; vantrel --uninstall removes it.\n"
            "[Unit]\n"
            "Description=Corvel(电控前置)服务程序，提供通讯服务、业务服务等\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/vantrel/bin/vantrel --home /srv/vantrel\n"
            "WorkingDirectory=/srv/vantrel\n"
            "User=vantrel\n"
            "Group=vantrel\n"
            "AmbientCapabilities=CAP_SYS_TIME\n"
            "CapabilityBoundingSet=CAP_SYS_TIME\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=/srv/vantrel\n"
            "PrivateTmp=yes\n"
            "ProtectHome=yes\n"
            "PrivateDevices=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "PrivateMounts=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RemoveIPC=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service @clock\n"
            "SystemCallErrorNumber=EPERM\n"
            "UMask=0027\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // ProtectClock would take CAP_SYS_TIME away again and undo the AmbientCapabilities line.
  EXPECT_EQ(text.find("ProtectClock"), std::string::npos) << "the clock is what it must be able to set";
  // A home below /home, /root or /run/user would vanish with ProtectHome.
  for (const char* home : {"/home/site/vantrel", "/root/vantrel/home", "/run/user/0/v"}) {
    d.workingFolder = home;
    d.arguments = {"--home", home};
    ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
    EXPECT_EQ(text.find("ProtectHome"), std::string::npos) << home;
    EXPECT_NE(text.find(std::string("ReadWritePaths=") + home + "\n"), std::string::npos) << home;
  }
  // Begins with the letters of /home but is another folder, so the check has to compare whole path
  // parts and not a bare prefix.
  d.workingFolder = "/homeless/v";
  ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
  EXPECT_NE(text.find("ProtectHome=yes"), std::string::npos);
  // A path list: a space or a quote in the folder quotes it, a specifier is escaped.
  d.workingFolder = "/srv/50% \"x\" y";
  ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
  EXPECT_NE(text.find("\nReadWritePaths=\"/srv/50%% \\\"x\\\" y\"\n"), std::string::npos) << text;
  // In turn: a space, a leading hyphen that a command could take for an option, a leading digit, a
  // line break, a systemd specifier, and 34 characters where Linux user names end at 32.
  for (const char* bad : {"a b", "-x", "1st", "root\nExecStartPre=/bin/evil", "vantrel%i", "averyveryverylongusernamebeyond32c"}) {
    d.user = bad;
    EXPECT_FALSE(os::ServiceDefinitionText(d, text, error)) << bad;
  }
}

// --install's account: an existing one named with --user, or the default one made when missing
// (the making is stood in for: no test creates a user). The account gets the home folder.
TEST(ServiceUnit, InstallRunsTheServiceAsItsAccount) {
  test::TTempDir units;
  test::TTempDir base;
  ASSERT_EQ(::chmod(base.Path().c_str(), 0755), 0);  // the account must reach the home folder
  const auto home = base / "home";
  test::WriteFileBytes(home / "Config.INI", "[PLAT]\n");
  test::WriteFileBytes(home / "log" / "SYS.log", "x");
  std::filesystem::create_symlink("/etc/hostname", home / "link");
  const auto unit = units / "TAVOPlatVantrel.service";
  TStopSignal closing;
  TServiceHost host({SystemClock(), closing, metrics::ServiceMetrics()}, {});
  std::vector<std::string> done;
  std::string error;
  std::vector<std::string> creations;
  const auto recordCreation = [&](const std::string& name, const std::filesystem::path& folder, std::string& why) {
    creations.push_back(name + " " + folder.string());
    why = "useradd stood in for";
    return false;
  };

  // A named user that does not exist: refused, nothing made.
  TServiceHost::TInstallAccount named{"vantrel-no-such-user", false, recordCreation};
  EXPECT_FALSE(host.ServiceInstall(home, units.Path(), named, done, error));
  EXPECT_NE(error.find("there is no user vantrel-no-such-user"), std::string::npos) << error;
  EXPECT_TRUE(creations.empty());
  EXPECT_FALSE(std::filesystem::exists(unit));

  // The default account, missing: it is made (here the stand-in fails, so nothing is written).
  TServiceHost::TInstallAccount fallback{"vantrel-no-such-user", true, recordCreation};
  EXPECT_FALSE(host.ServiceInstall(home, units.Path(), fallback, done, error));
  EXPECT_EQ(creations, std::vector<std::string>{"vantrel-no-such-user " + home.string()});
  EXPECT_EQ(error, "useradd stood in for");
  EXPECT_FALSE(std::filesystem::exists(unit));

  // An existing account: the unit names it, and the home folder with its files is given to it.
  const auto daemon = os::FindAccount("daemon");
  ASSERT_TRUE(daemon) << "Debian has the user daemon";
  TServiceHost::TInstallAccount existing{"daemon", false, recordCreation};
  done.clear();
  ASSERT_TRUE(host.ServiceInstall(home, units.Path(), existing, done, error)) << error;
  EXPECT_EQ(creations.size(), 1u);
  const std::string text = test::ReadFileBytes(unit);
  EXPECT_NE(text.find("\nUser=daemon\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nAmbientCapabilities=CAP_SYS_TIME\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nReadWritePaths=" + home.string() + "\n"), std::string::npos) << text;
  for (const auto& path : {home, home / "Config.INI", home / "log", home / "log" / "SYS.log", home / "link"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, daemon->uid) << path;
  }
  struct stat target {};
  ASSERT_EQ(::stat("/etc/hostname", &target), 0);
  EXPECT_EQ(target.st_uid, 0u) << "a link is not followed";
  EXPECT_NE(std::find(done.begin(), done.end(), "gave " + home.string() + " and its files to user daemon"), done.end());

  // A home the account cannot reach (below a folder closed to it) is refused before anything changes.
  const auto closed = base / "closed";
  std::filesystem::create_directories(closed / "home");
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  std::filesystem::remove(unit);
  EXPECT_FALSE(host.ServiceInstall(closed / "home", units.Path(), existing, done, error));
  EXPECT_NE(error.find("user daemon cannot reach " + (closed / "home").string() + ": " + closed.string()),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(unit));
}

}  // namespace
}  // namespace vantrel
