// Writes of INI files: the temporary file's name, the mode kept, concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "service/core/IniFile.h"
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

}  // namespace
}  // namespace vantrel
