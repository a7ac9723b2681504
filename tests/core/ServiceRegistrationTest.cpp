// The systemd unit of --install / --uninstall, written into temporary folders only: systemd's own
// folder is never touched, and a unit in any other folder is never reloaded or enabled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "service/core/ServiceHost.h"
#include "service/core/os/ServiceRegistration.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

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

TEST(ServiceUnit, QuotesAndEscapesWhatSystemdWouldInterpret) {
  auto d = Definition("/opt/my apps/vantrel", "/srv/50% \"x\" $HOME");
  d.description = "100% up";
  std::string text;
  std::string error;
  ASSERT_TRUE(os::ServiceDefinitionText(d, text, error)) << error;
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
  EXPECT_FALSE(
      os::ServiceDefinitionText(Definition("/opt/v", "/srv/v\nExecStartPre=/bin/evil"), text, error));
  EXPECT_FALSE(os::ServiceDefinitionText(Definition("/opt/v\\x", "/srv/v"), text, error));
  auto d = Definition("/opt/v", "/srv/v");
  d.description = "two\nlines";
  EXPECT_FALSE(os::ServiceDefinitionText(d, text, error));
  d = Definition("/opt/v", "/srv/v");
  d.name = "../evil";
  EXPECT_FALSE(os::ServiceDefinitionText(d, text, error));
  EXPECT_TRUE(text.empty());
}

TEST(ServiceUnit, InstallWritesReplacesAndUninstallRemoves) {
  test::TTempDir units;
  const auto unit = units / "TAVOPlatVantrel.service";
  const auto definition = Definition("/opt/vantrel/bin/vantrel", "/srv/vantrel");
  std::vector<std::string> done;
  std::string error;
  ASSERT_TRUE(os::InstallService(definition, units.Path(), done, error)) << error;
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done[0], "wrote unit " + unit.string());
  std::string expected;
  ASSERT_TRUE(os::ServiceDefinitionText(definition, expected, error));
  EXPECT_EQ(test::ReadFileBytes(unit), expected);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  done.clear();
  ASSERT_TRUE(os::InstallService(definition, units.Path(), done, error)) << error;
  EXPECT_EQ(done.at(0), "replaced unit " + unit.string());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units.Path()), {}), 1);  // no temporary left

  // A boot link made by an enable while systemd was not running goes with the unit.
  std::filesystem::create_directories(units / "multi-user.target.wants");
  std::filesystem::create_symlink(unit, units / "multi-user.target.wants" / "TAVOPlatVantrel.service");
  done.clear();
  ASSERT_TRUE(os::UninstallService(TServiceHost::kServiceName, units.Path(), done, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::is_symlink(units / "multi-user.target.wants" / "TAVOPlatVantrel.service"));
  EXPECT_NE(std::find(done.begin(), done.end(), "removed unit " + unit.string()), done.end());

  done.clear();
  EXPECT_FALSE(os::UninstallService(TServiceHost::kServiceName, units.Path(), done, error));
  EXPECT_NE(error.find("is not installed"), std::string::npos) << error;
  EXPECT_TRUE(done.empty());
}

TEST(ServiceUnit, AMissingUnitFolderIsAnError) {
  test::TTempDir dir;
  std::vector<std::string> done;
  std::string error;
  EXPECT_FALSE(os::InstallService(Definition("/opt/v", "/srv/v"), dir / "nope", done, error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
  EXPECT_TRUE(done.empty());
}

}  // namespace
}  // namespace vantrel
