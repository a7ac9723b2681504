// The Windows twins of service/core/os: single-writer files, durable replacement in a folder with
// a Chinese name, file creation times, the working set, and the command line a service is
// registered with, read back the way Windows splits it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "service/core/Clock.h"
#include "service/core/os/DurableFile.h"
#include "service/core/os/ExclusiveFile.h"
#include "service/core/os/ServiceRegistration.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/os/WinText.h"
#include "tests/support/TestSupport.h"

namespace vantrel::os {
namespace {

using test::ReadFileBytes;
using test::TTempDir;

// A folder whose name the ANSI code page cannot hold.
std::filesystem::path ChineseFolder(const TTempDir& dir) {
  // The name is written as escapes in a wide literal, so it does not depend on the encoding of the
  // source file and reaches the path as UTF-16, with no trip through the ANSI code page.
  auto folder = dir.Path() / std::filesystem::path(L"\u7535\u63a7\u524d\u7f6e");
  // A folder that already exists is not an error, so a test may call this more than once for one
  // directory.
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(WindowsFiles, ASecondWriterIsHeldOffWhileReadersMayOpen) {
  TTempDir dir;
  const auto path = ChineseFolder(dir) / L"Sys.log";
  TExclusiveFile first;
  ASSERT_EQ(first.Open(path), TExclusiveFile::TOpenResult::Opened) << first.LastError();
  ASSERT_TRUE(first.Write("abc", 3));
  TExclusiveFile second;
  // Both objects live in one process, so the hold must belong to the open file and not merely to
  // the process.
  EXPECT_EQ(second.Open(path), TExclusiveFile::TOpenResult::Held);
  // The read comes before Close, so it also requires that written bytes are visible in the file
  // while the writer still has it open.
  EXPECT_EQ(ReadFileBytes(path), "abc") << "a reader opens the file while it is written";
  first.Close();
  // The same object is opened again after its refusal, so a Held result must leave it reusable.
  ASSERT_EQ(second.Open(path), TExclusiveFile::TOpenResult::Opened) << second.LastError();
  EXPECT_EQ(second.Size(), 3u) << "reopened for appending, at its end";
}

TEST(WindowsFiles, DurableWritesReplaceAndRemoveInAChineseFolder) {
  TTempDir dir;
  const auto path = ChineseFolder(dir) / L"\u8bbe\u5907.json";
  std::string error;
  ASSERT_TRUE(WriteFileDurably(path, "first", error)) << error;
  ASSERT_TRUE(WriteFileDurably(path, "second", error)) << error;
  EXPECT_EQ(ReadFileBytes(path), "second");
  ASSERT_TRUE(ReplaceEditableFile(path, "third", error)) << error;
  EXPECT_EQ(ReadFileBytes(path), "third");
  // The default-constructed iterator is the end of the listing, so the distance counts the
  // folder's entries; 1 is the target itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
      << "no temporary file is left beside it";
  ASSERT_TRUE(RemoveFileDurably(path, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveFileDurably(path, error)) << "a file that is gone already is removed";
  // The parent folder does not exist: the write must fail and not create it.
  EXPECT_FALSE(WriteFileDurably(path.parent_path() / L"missing" / L"x", "y", error));
  // The six bytes are the UTF-8 form of the first two characters of the folder's name, which a
  // conversion through an unsuitable ANSI code page would lose.
  EXPECT_THAT(error, testing::HasSubstr("\xe7\x94\xb5\xe6\x8e\xa7")) << "the reason names the path in UTF-8";
}

TEST(WindowsSystem, CreationTimeWorkingSetAndIds) {
  TTempDir dir;
  const auto before = SystemClock().Now();
  const auto path = ChineseFolder(dir) / L"a.txt";
  test::WriteFileBytes(path, "x");
  const auto created = FileCreationTime(path);
  ASSERT_TRUE(created.has_value());
  // The two seconds on either side leave room for the file system's time stamp and the system
  // clock differing slightly.
  EXPECT_LE(*created, SystemClock().Now() + std::chrono::seconds(2));
  EXPECT_GE(*created, before - std::chrono::seconds(2));
  EXPECT_FALSE(FileCreationTime(dir.Path() / "missing").has_value());
  // The floor of 1 MiB also catches a wrong unit: 8 MiB reported in KiB would be 8192 and fail.
  EXPECT_GT(ResidentSetSize(), 1024u * 1024u);
  EXPECT_EQ(ProcessId(), ::GetCurrentProcessId());
  EXPECT_EQ(CurrentThreadId(), ::GetCurrentThreadId());
}

// What CommandLineToArgvW (the C runtime's reading too) makes of the registered command line.
std::vector<std::wstring> Split(const std::string& utf8) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(Wide(utf8).c_str(), &count);
  // The words are copied before the release below, because the array and its strings share one
  // allocation that a single LocalFree gives back.
  std::vector<std::wstring> out(words, words + count);
  ::LocalFree(words);
  return out;
}

TEST(WindowsServiceRegistration, TheCommandLineReadsBackWordForWord) {
  struct TCase {
    std::wstring executable;
    std::string home;
  };
  // The cases go from plain to awkward: no quoting needed; spaces, with a home ending in a
  // backslash that would escape a closing quote unless doubled; and a home with a space, quotes of
  // its own and a Chinese character.
  const TCase cases[] = {
      {L"C:\\Vantrel\\Vantrel.exe", "C:\\Vantrel"},
      {L"C:\\Program Files\\Vantrel\\Vantrel.exe", "C:\\Program Files\\Vantrel\\"},
      {L"C:\\\u7535\u63a7\\Vantrel.exe", "D:\\site \"north\"\\\u7535"},
  };
  for (const auto& c : cases) {
    TServiceDefinition d;
    d.name = "TAVOPlatVantrel";
    d.executable = c.executable;
    d.arguments = {"--home", c.home};
    std::string text;
    std::string error;
    ASSERT_TRUE(ServiceDefinitionText(d, text, error)) << error;
    const auto words = Split(text);
    // Exactly three words: an unquoted "Program Files" would split the path in two and raise the
    // count.
    ASSERT_EQ(words.size(), 3u) << text;
    // Windows reads the first word by simpler rules than the rest, taking backslashes literally,
    // so the executable and the arguments are checked separately.
    EXPECT_EQ(words[0], c.executable) << text;
    EXPECT_EQ(words[1], L"--home");
    EXPECT_EQ(Utf8(words[2]), c.home) << text;
  }
  TServiceDefinition relative;
  relative.executable = L"Vantrel.exe";
  std::string text;
  std::string error;
  EXPECT_FALSE(ServiceDefinitionText(relative, text, error));
}

}  // namespace
}  // namespace vantrel::os
