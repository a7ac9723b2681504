// A log whose file cannot be written: the lines lost are counted (lines and bytes), the first failure
// of a streak and the recovery are said once each (standard error, and the folder's report log), and
// the first write that works again starts with the line saying how many were lost; the file stays
// readable UTF-16 after a write cut short. Writes fail through the log's fault hook, a folder that
// cannot be made, and a small file system of the test's own filled to the last byte.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "service/core/DateTime.h"
#include "service/core/LogFile.h"
#include "service/core/LogFolderBudget.h"
#include "service/core/Utf16.h"
#include "service/core/os/SystemInfo.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::ReadLogLines;
using test::ReadLogTexts;

// A fault hook a test switches: while `failing`, every write fails after its first `written` bytes.
struct TFaultSwitch {
  std::atomic<bool> failing{false};
  std::atomic<std::size_t> written{0};
  std::atomic<int> calls{0};

  std::function<TLogWriteFault(std::size_t)> Hook() {
    return [this](std::size_t) {
      ++calls;
      TLogWriteFault fault;
      fault.fail = failing.load();
      fault.written = written.load();
      return fault;
    };
  }
};

// The bytes "[hh:nn:ss.zzz][tid][MSG]:text\r\n" takes in the file.
std::uint64_t LineBytes(const std::string& text) {
  const std::string head = fmt::format("[00:00:00.000][{}][MSG]:", os::CurrentThreadId());
  std::string utf16;
  AppendUtf16LE(utf16, head + text + "\r\n");
  return utf16.size();
}

// How many lines a "丢失 N 行 (N lines lost)" text says, or -1 when it says none or says it twice
// differently.
long long LostInText(const std::string& text) {
  static const std::regex kLost(R"(丢失 (\d+) 行 \((\d+) lines lost\))");
  std::smatch m;
  if (!std::regex_search(text, m, kLost) || m[1] != m[2]) return -1;
  return std::stoll(m[1]);
}

class LogWriteFailureTest : public ::testing::Test {
 protected:
  // A log in the test's folder, its failures reported to `report` (the part SYS.log plays).
  TLogOptions Options(const std::filesystem::path& folder) {
    TLogOptions options;
    options.folder = folder;
    options.clock = &clock;
    options.folderBudget = budget;
    options.writeFault = fault.Hook();
    return options;
  }
  std::filesystem::path Folder() const { return dir.Path() / "log"; }
  std::vector<std::string> ReportTexts() {
    report.Flush();
    return ReadLogTexts(Folder() / "SYS.log");
  }

  test::TTempDir dir;
  TManualClock clock{FromLocalTime({2026, 12, 16, 8, 15, 2, 114})};
  TFaultSwitch fault;
  std::shared_ptr<TLogFolderBudget> budget = std::make_shared<TLogFolderBudget>(Folder(), 0, clock);
  THSLog report{"SYS.log", true, [&] {
                  TLogOptions options;
                  options.folder = Folder();
                  options.clock = &clock;
                  return options;
                }()};
  void SetUp() override { budget->SetReportLog(&report); }
  void TearDown() override { budget->SetReportLog(nullptr); }
};

TEST_F(LogWriteFailureTest, LinesLostAreCountedSaidOnceAndSummedUpWhenWritingWorks) {
  THSLog log("Business.log", true, Options(Folder()));
  log.AddLog("before", TQLogLevel::llMessage);
  log.Flush();
  ::testing::internal::CaptureStderr();
  fault.failing = true;
  std::uint64_t bytes = 0;
  for (int batch = 0; batch < 3; ++batch) {  // three writes fail: one streak
    for (int i = 0; i < 4; ++i) {
      const std::string text = fmt::format("lost {}-{}", batch, i);
      bytes += LineBytes(text);
      log.AddLog(text, TQLogLevel::llMessage);
    }
    log.Flush();
  }
  EXPECT_TRUE(log.WriteFailing());
  EXPECT_EQ(log.LostLineCount(), 12u);
  EXPECT_EQ(log.LostByteCount(), bytes);
  fault.failing = false;
  log.AddLog("after", TQLogLevel::llMessage);
  log.Flush();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log.WriteFailing());
  EXPECT_EQ(log.LostLineCount(), 12u) << "the counts are totals, kept after the streak";

  const auto texts = ReadLogTexts(Folder() / "Business.log");
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "before");
  EXPECT_EQ(LostInText(texts[1]), 12) << texts[1];
  EXPECT_TRUE(texts[1].starts_with("[LOG]写入失败 - 丢失 12 行 (12 lines lost), " + std::to_string(bytes) + " 字节"))
      << texts[1];
  EXPECT_NE(texts[1].find("No space left on device"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], "after");

  // Standard error and the report log: the start of the streak and its end, one line each.
  const auto reported = ReportTexts();
  ASSERT_EQ(reported.size(), 2u) << ::testing::PrintToString(reported);
  EXPECT_TRUE(reported[0].starts_with("[LOG]写入日志文件失败 - ")) << reported[0];
  EXPECT_NE(reported[0].find("Business.log"), std::string::npos) << reported[0];
  EXPECT_TRUE(reported[1].starts_with("[LOG]写入恢复 - ")) << reported[1];
  EXPECT_EQ(LostInText(reported[1]), 12) << reported[1];
  std::vector<std::string> errLines;
  for (std::size_t pos = 0, end; (end = stderrText.find('\n', pos)) != std::string::npos; pos = end + 1) {
    errLines.push_back(stderrText.substr(pos, end - pos));
  }
  ASSERT_EQ(errLines.size(), 2u) << stderrText;
  EXPECT_EQ(errLines[0], reported[0]);
  EXPECT_EQ(errLines[1], reported[1]);
}

// With nothing new to write, the writer tries again once the retry period has passed on its clock:
// the recovery is seen, and the loss written, without traffic.
TEST_F(LogWriteFailureTest, ARecoveryIsSeenWithoutNewLinesOnceTheRetryIsDue) {
  TLogOptions options = Options(Folder());
  options.retryPeriod = 5s;
  THSLog log("Business.log", true, options);
  fault.failing = true;
  log.AddLog("lost", TQLogLevel::llMessage);
  log.Flush();
  ASSERT_TRUE(log.WriteFailing());
  fault.failing = false;
  const int callsBefore = fault.calls.load();
  clock.Advance(4s);
  EXPECT_FALSE(test::Eventually([&] { return !log.WriteFailing(); }, 300ms)) << "tried again before its time";
  EXPECT_EQ(fault.calls.load(), callsBefore);
  clock.Advance(1s);
  ASSERT_TRUE(test::Eventually([&] { return !log.WriteFailing(); })) << "no retry once it was due";
  const auto texts = ReadLogTexts(Folder() / "Business.log");
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_EQ(LostInText(texts[0]), 1) << texts[0];
}

// A write cut short leaves part of a line in the file, an odd number of bytes among them: what
// follows is still whole UTF-16 lines.
TEST_F(LogWriteFailureTest, AWriteCutShortLeavesTheRestReadable) {
  for (const std::size_t written : {std::size_t{0}, std::size_t{7}, std::size_t{8}}) {
    SCOPED_TRACE(written);
    const std::filesystem::path folder = dir.Path() / fmt::format("cut{}", written);
    {
      THSLog log("Business.log", true, Options(folder));
      log.AddLog("before", TQLogLevel::llMessage);
      log.Flush();
      fault.written = written;
      fault.failing = true;
      log.AddLog("cut short", TQLogLevel::llMessage);
      log.Flush();
      fault.failing = false;
      log.AddLog("after", TQLogLevel::llMessage);
      log.Flush();
    }
    const auto lines = ReadLogLines(folder / "Business.log");  // checks the mark and the line ends
    const auto texts = ReadLogTexts(folder / "Business.log");
    ASSERT_GE(texts.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(texts.front(), "before");
    EXPECT_EQ(LostInText(texts[texts.size() - 2]), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(texts.back(), "after");
    EXPECT_EQ(lines.size(), written == 0 ? 3u : 4u) << "the cut line ends where it was cut: "
                                                    << ::testing::PrintToString(lines);
  }
}

// A folder that cannot be made (a file stands where it should be): the lines are lost and counted,
// one line says the file could not be created; once the folder can be made, the loss is written.
TEST_F(LogWriteFailureTest, AFolderThatCannotBeMadeLosesItsLinesUntilItCan) {
  const std::filesystem::path blocker = dir.Path() / "blocked";
  test::WriteFileBytes(blocker, "a file, not a folder");
  TLogOptions options = Options(blocker / "log");
  options.writeFault = nullptr;
  THSLog log("Business.log", true, options);
  for (int i = 0; i < 3; ++i) log.AddLog("lost", TQLogLevel::llMessage);
  log.Flush();
  log.AddLog("lost too", TQLogLevel::llMessage);
  log.Flush();
  EXPECT_TRUE(log.WriteFailing());
  EXPECT_EQ(log.LostLineCount(), 4u);
  EXPECT_GT(log.LostByteCount(), 0u);
  auto reported = ReportTexts();
  ASSERT_EQ(reported.size(), 1u) << ::testing::PrintToString(reported);
  EXPECT_TRUE(reported[0].starts_with("[LOG]无法创建指定的日志文件 - ")) << reported[0];

  std::filesystem::remove(blocker);
  clock.Advance(options.retryPeriod);
  ASSERT_TRUE(test::Eventually([&] { return !log.WriteFailing(); }));
  const auto texts = ReadLogTexts(blocker / "log" / "Business.log");
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_EQ(LostInText(texts[0]), 4) << texts[0];
  reported = ReportTexts();
  ASSERT_EQ(reported.size(), 2u) << ::testing::PrintToString(reported);
  EXPECT_EQ(LostInText(reported[1]), 4) << reported[1];
}

// The real thing: a log on a file system filled to the last byte, then given room again.
TEST_F(LogWriteFailureTest, ALogOnAFullFileSystem) {
  test::TSmallFileSystem small(256 * 1024);
  if (!small.Mounted()) GTEST_SKIP() << small.WhyNot();
  TLogOptions options = Options(small.Path() / "log");
  options.writeFault = nullptr;
  THSLog log("Business.log", true, options);
  log.AddLog("before", TQLogLevel::llMessage);
  log.Flush();
  ASSERT_GT(small.Fill(), 0u);
  for (int batch = 0; batch < 20 && log.LostLineCount() == 0; ++batch) {
    for (int i = 0; i < 100; ++i) log.AddLog(fmt::format("line {}-{} {}", batch, i, std::string(40, 'x')), TQLogLevel::llMessage);
    log.Flush();
  }
  ASSERT_GT(log.LostLineCount(), 0u) << "the full file system took every line";
  EXPECT_TRUE(log.WriteFailing());
  const std::uint64_t lost = log.LostLineCount();
  small.Free();
  log.AddLog("after", TQLogLevel::llMessage);
  log.Flush();
  EXPECT_FALSE(log.WriteFailing());
  EXPECT_EQ(log.LostLineCount(), lost);
  const auto texts = ReadLogTexts(small.Path() / "log" / "Business.log");  // whole UTF-16 lines
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "before");
  EXPECT_EQ(texts.back(), "after");
  EXPECT_EQ(LostInText(texts[texts.size() - 2]), static_cast<long long>(lost)) << texts[texts.size() - 2];
  EXPECT_NE(texts[texts.size() - 2].find("No space left on device"), std::string::npos) << texts[texts.size() - 2];
}

}  // namespace
}  // namespace vantrel
