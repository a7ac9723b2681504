// The crash report: each kind of fatal signal, in a child process whose current folder is a
// temporary one, leaves a report naming the signal, with a backtrace and the memory map, in
// EurekaLog below that folder, and the child still ends by that signal. A stack overflow on a
// thread other than the main one leaves one too, from every kind of thread the service starts with
// its alternate signal stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stop_token>
#include <thread>

#include "service/core/BackgroundJobs.h"
#include "service/core/CrashReport.h"
#include "service/core/WorkerThread.h"
#include "service/core/os/ThreadSignalStack.h"
#include "tests/support/StackOverflow.h"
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

// A worker as the service's are made: its thread runs Execute, which here overflows at once.
class TOverflowingWorker final : public TBaseThread {
 public:
  TOverflowingWorker() : TBaseThread(false, SystemClock()) { Start(); }
  ~TOverflowingWorker() override { Stop(); }

 private:
  void Execute(std::stop_token /*stop*/) override { OverflowTheStack(); }
};

// The "thread: N" and "process: N" lines of a report.
long ReportNumber(const std::string& report, const char* name) {
  std::smatch m;
  const std::regex line(std::string("\n") + name + ": ([0-9]+)");
  return std::regex_search(report, m, line) ? std::stol(m[1]) : -1;
}

TEST(CrashReportTest, AStackOverflowOnAnotherThreadLeavesAReport) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct TCase {
    const char* name;
    std::function<void()> overflow;  // on a thread other than the main one; never returns
  };
  const TCase cases[] = {
      {"a thread with its guard",
       [] {
         std::thread([] {
           const os::TThreadSignalStack signalStack;
           if (!signalStack.Ready()) std::_Exit(6);
           OverflowTheStack();
         }).join();
       }},
      {"a worker", [] { TOverflowingWorker worker; }},
      {"a compression job",
       [] {
         TBackgroundJobs jobs;
         jobs.Run([] { OverflowTheStack(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTempDir dir;
    EXPECT_EXIT(
        {
          if (::chdir(dir.Path().c_str()) != 0) std::_Exit(3);
          InstallCrashReport(dir.Path() / "home");
          c.overflow();
          std::_Exit(4);
        },
        [](int status) { return EndedBy(SIGSEGV, status); }, "report written to EurekaLog/vantrel-");
    const auto reports = FilesStartingWith(dir / kCrashReportFolder, "vantrel-");
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFileBytes(reports[0]);
    EXPECT_THAT(report, HasSubstr("vantrel crash report\nsignal: 11 SIGSEGV (code "));
    EXPECT_THAT(report, HasSubstr(", address 0x")) << "a fault, not a signal sent";
    const long thread = ReportNumber(report, "thread");
    EXPECT_GT(thread, 0);
    EXPECT_NE(thread, ReportNumber(report, "process")) << "the overflowed thread is not the main one";
    EXPECT_THAT(report, HasSubstr("\nbacktrace:\n"));
    EXPECT_THAT(report, HasSubstr("\nmemory map:\n"));
  }
}

// Without its own alternate stack, a thread whose stack overflowed cannot run the handler: the
// process ends by the signal and leaves nothing. (Under a sanitizer, whose runtime gives every
// thread an alternate stack, there is nothing to show.)
TEST(CrashReportTest, AThreadWithoutItsGuardLeavesNoReportOfAnOverflow) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime gives every thread an alternate stack";
  GTEST_FLAG_SET(death_test_style, "fast");
  const TTempDir dir;
  EXPECT_EXIT(
      {
        if (::chdir(dir.Path().c_str()) != 0) std::_Exit(3);
        InstallCrashReport(dir.Path() / "home");
        std::thread([] { OverflowTheStack(); }).join();
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_TRUE(FilesStartingWith(dir / kCrashReportFolder, "vantrel-").empty());
}

}  // namespace
}  // namespace vantrel::test
