// The home folder and its files under a name in Chinese: the UTF-8 texts of the service and the
// system's paths both ways, and the files below such a folder made, written and read back. On
// Windows a path is UTF-16: a conversion through the ANSI code page made a folder of another name
// (or threw); on POSIX the bytes stay as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/core/AppPath.h"
#include "service/core/HomeFolder.h"
#include "service/core/IniFile.h"
#include "service/core/Utf8Path.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(HomePathTest, Utf8TextsAndPathsRoundTrip) {
  for (const std::string name : {"Vantrel", "前置服务", "前置服务 Site", "Zähler-Ω", "a/b"}) {
    EXPECT_EQ(Utf8OfPath(PathFromUtf8(name)), name) << name;
  }
  EXPECT_EQ(Utf8OfPath(PathFromUtf8("前置服务") / PathFromUtf8("日志")),
            "前置服务" + std::string(1, static_cast<char>(fs::path::preferred_separator)) + "日志");
  // The system's own name of the folder, from the UTF-16 text (a conversion wrong both ways would
  // still round-trip).
  EXPECT_EQ(PathFromUtf8("前置服务 Site"), fs::path(u"前置服务 Site"));
  EXPECT_EQ(Utf8OfPath(fs::path(u"前置服务 Site")), "前置服务 Site");
}

TEST(HomePathTest, FolderMadeFromUtf8ListsBackUnderTheSameName) {
  test::TTempDir dir;
  fs::create_directories(dir.Path() / PathFromUtf8("前置服务 Site"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(Utf8OfPath(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"前置服务 Site"});
  EXPECT_TRUE(fs::is_directory(dir.Path() / fs::path(u"前置服务 Site")));
}

// The home folder as main sets it, then the files --init-home writes below it, read back through
// the paths the service opens them by.
TEST(HomePathTest, HomeFolderInChinese) {
  test::TTempDir dir;
  const std::string before = TAppPara::AppPath();
  const fs::path home = dir.Path() / PathFromUtf8("前置服务");
  TAppPara::SetAppPath(home);
  const std::string appPath = TAppPara::AppPath();
  const fs::path homePath = TAppPara::HomePath();
  const fs::path ini = TFilePath::IniFile();
  TAppPara::SetAppPath(PathFromUtf8(before));

  EXPECT_TRUE(appPath.ends_with("前置服务/")) << appPath;
  EXPECT_EQ(homePath.lexically_normal(), (home / "").lexically_normal());
  std::vector<fs::path> created;
  std::string error;
  ASSERT_TRUE(PrepareHome(homePath, created, error)) << error;
  ASSERT_TRUE(fs::is_regular_file(ini));
  EXPECT_EQ(ini.parent_path().filename(), fs::path(u"前置服务"));
  EXPECT_FALSE(TIniFile(ini).ReadString("PORT", "iSockPort_Gateway", "").empty());
  ASSERT_TRUE(TIniFile::WriteString(ini, "PLAT", "SN", "P7100", &error)) << error;
  EXPECT_EQ(TIniFile(ini).ReadString("PLAT", "SN", ""), "P7100");
  EXPECT_TRUE(fs::is_regular_file(home / "config" / "Database.ini"));
}

}  // namespace
}  // namespace vantrel
