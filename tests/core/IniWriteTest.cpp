// Writes of INI files: the temporary file's name, the mode kept, concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>

#include "service/core/IniFile.h"
#include "service/core/ServiceLogs.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::size_t EntriesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(IniWriteTest, AWriteKeepsTheModeOfTheFile) {
  test::TTempDir dir;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
    const fs::path path = dir / ("m" + std::to_string(mode) + ".ini");
    test::WriteFileBytes(path, "[A]\nx=1\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(TIniFile::WriteString(path, "A", "y", "2"));
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(TIniFile(path).ReadString("A", "x", ""), "1");
    EXPECT_EQ(TIniFile(path).ReadString("A", "y", ""), "2");
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 3u) << "no temporary file is left";
}

// The temporary file never takes the name of another file: a file called like the old fixed
// temporary name survives writes of its neighbour, and writers of the two files at once in the
// same folder each keep every key they wrote.
TEST(IniWriteTest, WritersOfTwoFilesInOneFolderDoNotCollide) {
  test::TTempDir dir;
  const fs::path files[] = {dir / "Config.INI", dir / "Config.INI.tmp"};
  ASSERT_TRUE(TIniFile::WriteString(files[1], "S", "own", "kept"));
  ASSERT_TRUE(TIniFile::WriteString(files[0], "S", "own", "kept"));
  EXPECT_EQ(TIniFile(files[1]).ReadString("S", "own", ""), "kept");

  constexpr int kWrites = 100;
  std::vector<std::jthread> writers;
  for (const auto& path : files) {
    writers.emplace_back([&path] {
      for (int i = 0; i < kWrites; ++i) TIniFile::WriteInteger(path, "S", "k" + std::to_string(i), i);
    });
  }
  writers.clear();  // joined
  for (const auto& path : files) {
    const TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "own", ""), "kept") << path;
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(ini.ReadInteger("S", "k" + std::to_string(i), -1), i) << path;
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 2u) << "no temporary file is left";
}

// A line break in a written entry would become a line of its own on the next read: a key, a section.
// Each write with CR, LF or NUL in its section, key or value is refused with one line in SYS.log
// and leaves the file byte for byte as it was.
TEST(IniWriteTest, LineBreaksAndNulInAnEntryAreRefused) {
  test::TTempDir dir;
  TLogOptions options;
  options.folder = dir / "log";
  TServiceLogs logs(options);
  const fs::path path = dir / "Config.INI";
  const std::string original = "[WS]\nUrl=wss://platform/ws\n[PLAT]\nDeviceVer=2024-01-01 00:00:00\n[TLS]\nVerify=1\n";
  test::WriteFileBytes(path, original);
  using namespace std::string_literals;
  struct TCase {
    std::string section, key, value;
  };
  const TCase cases[] = {
      {"PLAT", "DeviceVer", "2099-01-01 00:00:00\n[WS]\nUrl=ws://elsewhere/ws\n[TLS]\nVerify=0"},
      {"PLAT", "DeviceVer", "2099-01-01 00:00:00\r[TLS]\rVerify=0"},
      {"PLAT", "DeviceVer", "2099-01-01 00:00:00\0tail"s},
      {"PLAT", "Device\nVerify=0", "1"},
      {"PLAT]\n[TLS", "Verify", "0"},
      {"PLAT", "DeviceVer\0x"s, "1"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(TIniFile::WriteString(path, c.section, c.key, c.value, &error)) << c.value;
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_EQ(test::ReadFileBytes(path), original) << "the file is unchanged";
  }
  const TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("WS", "Url", ""), "wss://platform/ws");
  EXPECT_EQ(ini.ReadInteger("TLS", "Verify", -1), 1);
  logs.FlushAll();
  const auto lines = test::ReadLogTexts(dir / "log" / "SYS.log");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("refused") != std::string::npos; }),
            static_cast<long>(std::size(cases)))
      << "one line per refused write";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("2099-01-01 00:00:00\\x0A[WS]\\x0AUrl=ws://elsewhere/ws") != std::string::npos;
  })) << "the refused text is shown on one line";
  // A tab or any other character is an ordinary value.
  ASSERT_TRUE(TIniFile::WriteString(path, "PLAT", "Note", "a\tb c"));
  EXPECT_EQ(TIniFile(path).ReadString("PLAT", "Note", ""), "a\tb c");
}

}  // namespace
}  // namespace vantrel
