// The Windows twins of service/core/os: single-writer files, durable replacement in a folder with
// a Chinese name, file creation times, the working set, the command line a service is registered
// with, read back the way Windows splits it, and the single-instance mutex with its descriptor read
// back from the live object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <thread>
#include <tuple>

#include "service/core/Clock.h"
#include "service/core/os/DurableFile.h"
#include "service/core/os/ExclusiveFile.h"
#include "service/core/os/ServiceRegistration.h"
#include "service/core/os/SingleInstance.h"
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

// The text form of a SID ("S-1-5-18").
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// The account this test runs as, the one that makes the mutex.
std::wstring OwnAccount() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  const THandle closer(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// A name of its own per run, so that no other copy of the test (or of the service) meets it.
std::string MutexName() { return "VantrelTest_Mutex_" + std::to_string(::GetCurrentProcessId()); }

TEST(WindowsSingleInstance, TheSystemAndItsMakerControlTheMutexAndEveryoneMayOnlyOpenAndWait) {
  const std::string name = MutexName();
  TSingleInstance instance;
  ASSERT_EQ(instance.Acquire(name, {}), TSingleInstance::TResult::Acquired) << instance.LastError();
  // The test runs as the account that made it, which may read its security.
  THandle mutex(::OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, (L"Global\\" + Wide(name)).c_str()));
  ASSERT_TRUE(mutex.Valid()) << LastErrorText();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(mutex.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring account = OwnAccount();
  EXPECT_EQ(SidText(owner), account) << "the account that made it owns it";
  ASSERT_NE(dacl, nullptr) << "a missing DACL would let everyone do anything";
  // Every entry of the DACL, as the system reads it: whom it names, allowed or denied, and what.
  std::vector<std::tuple<std::wstring, BYTE, ACCESS_MASK>> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.emplace_back(SidText(const_cast<DWORD*>(&allowed->SidStart)), header->AceFlags, allowed->Mask);
  }
  ::LocalFree(descriptor);
  const std::vector<std::tuple<std::wstring, BYTE, ACCESS_MASK>> expected = {
      {L"S-1-5-18", 0, MUTEX_ALL_ACCESS},  // the system
      {account, 0, MUTEX_ALL_ACCESS},      // the account that made it
      {L"S-1-1-0", 0, SYNCHRONIZE},        // everyone: open it and wait on it, nothing else
  };
  EXPECT_EQ(entries, expected);
}

TEST(WindowsSingleInstance, TheMutexIsNotOwnedAndASecondCopyIsHeldOffUntilTheFirstHasGone) {
  const std::string name = MutexName() + "_2";
  const std::wstring wideName = L"Global\\" + Wide(name);
  {
    TSingleInstance first;
    ASSERT_EQ(first.Acquire(name, {}), TSingleInstance::TResult::Acquired) << first.LastError();
    // Owned by the thread that made it, a wait from any other thread would time out.
    THandle mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wideName.c_str()));
    ASSERT_TRUE(mutex.Valid()) << LastErrorText();
    DWORD waited = WAIT_FAILED;
    std::thread other([&] {
      waited = ::WaitForSingleObject(mutex.Get(), 0);
      if (waited == WAIT_OBJECT_0) ::ReleaseMutex(mutex.Get());
    });
    other.join();
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "nobody owns the mutex";
    TSingleInstance second;
    EXPECT_EQ(second.Acquire(name, {}), TSingleInstance::TResult::Held);
  }
  TSingleInstance third;
  EXPECT_EQ(third.Acquire(name, {}), TSingleInstance::TResult::Acquired) << "the name is free once the first has gone";
}

}  // namespace
}  // namespace vantrel::os
