// The crash report: each kind of fatal signal, in a child process whose current folder is a
// temporary one, leaves a report naming the signal, with a backtrace and the memory map, in
// EurekaLog below that folder, and the child still ends by that signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "service/core/CrashReport.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::HasSubstr;

// In the sanitizer builds the sanitizer's own handler takes the signal on after the report and ends
// the process its own way; elsewhere the process ends by the signal itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool EndedBy(int signal, int status) {
  if (kSanitized) return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// A store to a page that may not be touched: a real fault of the hardware, which the undefined
// behaviour checker of the sanitizer build does not catch first (as it does a store through null).
void Fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(5);
  *static_cast<volatile int*>(page) = 1;
}

TEST(CrashReportTest, AFatalSignalLeavesAReportBelowTheCurrentFolderAndStillEndsTheProcess) {
  // The child is forked, so it writes into this test's temporary folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct TCase {
    const char* name;
    int signal;
    std::function<void()> crash;
  };
  const TCase cases[] = {
      {"a bad memory access", SIGSEGV, Fault},
      {"an abort", SIGABRT, [] { std::abort(); }},
      {"a signal sent by another process", SIGBUS, [] { ::kill(::getpid(), SIGBUS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTempDir dir;
    EXPECT_EXIT(
        {
          // A report writer that hangs is ended by the alarm (GoogleTest waits for the child without a limit).
          ::alarm(20);
          if (::chdir(dir.Path().c_str()) != 0) std::_Exit(3);
          InstallCrashReport(dir.Path() / "home");
          c.crash();
          std::_Exit(4);
        },
        [&c](int status) { return EndedBy(c.signal, status); }, "report written to EurekaLog/vantrel-");
    const auto reports = FilesStartingWith(dir / kCrashReportFolder, "vantrel-");
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFileBytes(reports[0]);
    EXPECT_THAT(report, HasSubstr("vantrel crash report\nsignal: " + std::to_string(c.signal) + " "));
    EXPECT_THAT(report, HasSubstr("\nhome: " + (dir.Path() / "home").string() + "\n"));
    EXPECT_THAT(report, HasSubstr("\nbacktrace:\n"));
    EXPECT_THAT(report, HasSubstr("\nmemory map:\n"));
    EXPECT_THAT(report, HasSubstr("core_tests")) << "the backtrace and map name the program";
  }
}

}  // namespace
}  // namespace vantrel::test
