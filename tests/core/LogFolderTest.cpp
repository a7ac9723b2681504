// The log folder's budget (size, daily age clean-up) and the summary of repeated faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "service/core/FaultSummary.h"
#include "service/core/LogFolderBudget.h"
#include "service/core/ServiceLogs.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadLogTexts;

std::uint64_t FolderBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(LogFolderBudgetTest, RecognisesTheNamesOfRolledFiles) {
  struct TCase {
    const char* name;
    bool rolled;
  };
  const TCase cases[] = {
      {"SYS_20261216081502114.log", true},      {"SYS_20261216081502114.log.gz", true},
      {"GATAWAY_20261216081502114_3.log.gz", true}, {"SQLConnPool_20261216081502114.log", true},
      {"SYS.log", false},                       {"SYS_4242_1.log", false},  // the name taken when SYS.log is held
      {"_20261216081502114.log", false},        {"SYS_2026121608150211.log.gz", false},
      {"Config.INI", false},                    {"SYS_20261216081502114x.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRolledLogName(c.name), c.rolled) << c.name;
}

// The age clean-up takes only what the service's logs write; anyone else's file in the folder stays.
TEST(LogFolderBudgetTest, RecognisesTheNamesTheServiceWrites) {
  struct TCase {
    const char* name;
    bool own;
  };
  const TCase cases[] = {
      {"SYS.log", true},
      {"GATAWAY.log", true},
      {"DEVICE_20261216081502114.log.gz", true},
      {"WS_20261216081502114_3.log", true},
      {"Business_4242_7.log", true},                   // taken while another process held Business.log
      {"Business_4242_7_20261216081502114.log.gz", true},  // and its roll
      {"SYS.log.gz", true},
      {"sys.log", false},                              // names are exact
      {"SYSTEM.log", false},
      {"SYS_.log", false},
      {"SYS_1a.log", false},
      {"SYS.log.bak", false},
      {"SYS.txt", false},
      {"SQLConnPool_20261216081502114.log", false},     // a rolled name, but no log of the service
      {"notes.log", false},
      {"Config.INI", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServiceLogName(c.name), c.own) << c.name;
  // Every log the service opens is one of them.
  test::TTempDir dir;
  TLogOptions options;
  options.folder = dir.Path();
  TServiceLogs logs(options);
  for (THSLog* log : {GLogSys, GLogGateway, GLogDevice, GLogWS, GLogBusiness}) {
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(IsServiceLogName(log->FilePath().filename().string())) << log->FilePath();
  }
}

// Over budget, the oldest rolled files go first; files in use and files that are not rolled logs
// stay even when that leaves the folder over budget.
TEST(LogFolderBudgetTest, RemovesTheOldestRolledFilesUntilTheFolderFits) {
  test::TTempDir dir;
  struct TFile {
    const char* name;
    std::size_t size;
    int ageHours;
    bool held;
    bool kept;
  };
  const TFile files[] = {
      {"SYS.log", 3000, 0, true, true},                            // being written
      {"GATAWAY_20261210000000000.log.gz", 1000, 50, false, false},  // oldest
      {"DEVICE_20261211000000000.log.gz", 1000, 40, false, false},
      {"GATAWAY_20261212000000000_1.log", 1000, 45, true, true},   // old, but being compressed
      {"SYS_20261213000000000.log.gz", 1000, 30, false, true},     // the folder fits once the two above go
      {"WS_20261214000000000.log.gz", 1000, 20, false, true},
      {"notes.txt", 1000, 100, false, true},                        // not a rolled log
  };
  TLogFolderBudget budget(dir.Path(), 7000, SystemClock());
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    test::WriteFileBytes(dir / f.name, std::string(f.size, 'x'));
    fs::last_write_time(dir / f.name, now - std::chrono::hours(f.ageHours));
    if (f.held) budget.Hold(dir / f.name);
  }
  EXPECT_EQ(budget.Enforce(), 2);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
  EXPECT_EQ(FolderBytes(dir.Path()), 7000u);
  EXPECT_EQ(budget.Enforce(), 0) << "within budget: nothing more goes";

  // Only held and foreign files left over budget: nothing can go.
  budget.SetMaxBytes(1000);
  budget.Release(dir / "GATAWAY_20261212000000000_1.log");
  EXPECT_EQ(budget.Enforce(), 3);
  EXPECT_TRUE(fs::exists(dir / "SYS.log"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(budget.Enforce(), 0);
}

class LogFolderTest : public ::testing::Test {
 protected:
  TLogOptions Options(TClock& clock, std::uint64_t maxFileSize = 20 * 1024 * 1024) {
    TLogOptions options;
    options.folder = dir / "log";
    options.clock = &clock;
    options.maxFileSize = maxFileSize;
    return options;
  }
  test::TTempDir dir;
};

// Many rolls of one log under a small budget: the folder stays within it (give or take the lines
// that report the removals), the files being written stay, and SYS.log says what went. The file
// size leaves SYS.log room for every report line (about 300 bytes a round), so SYS.log itself does
// not roll and have its reports removed by a later round.
TEST_F(LogFolderTest, RollingKeepsTheFolderWithinItsBudget) {
  constexpr std::uint64_t kBudget = 192 * 1024;
  constexpr std::uint64_t kFileSize = 16 * 1024;
  auto logs = std::make_unique<TServiceLogs>(Options(SystemClock(), kFileSize));
  logs->FolderBudget()->SetMaxBytes(kBudget);
  std::mt19937_64 random(7);  // text that does not compress to nothing
  for (int i = 0; i < 6000; ++i) {
    GLogGateway->AddLog(fmt::format("{:016x}{:016x}{:016x}", random(), random(), random()), TQLogLevel::llMessage);
  }
  logs->FlushAll();
  logs->FlushAll();  // the report lines posted while the first round flushed
  const auto sys = ReadLogTexts(dir / "log" / "SYS.log");
  EXPECT_TRUE(AnyStartsWith(sys, "日志目录超出限额 196608 字节 - 删除旧日志文件 ")) << ::testing::PrintToString(sys);
  logs.reset();  // the compressions end, each followed by a removal round

  EXPECT_TRUE(fs::exists(dir / "log" / "GATAWAY.log"));
  EXPECT_TRUE(fs::exists(dir / "log" / "SYS.log"));
  EXPECT_LE(FolderBytes(dir / "log"), kBudget + 2 * kFileSize);
  const auto rolled = test::FilesStartingWith(dir / "log", "GATAWAY_");
  EXPECT_GE(rolled.size(), 3u) << "the newest rolled files stay";
}

// The age clean-up runs again each day the clock reaches, leaving the files being written alone.
TEST_F(LogFolderTest, OldFilesAreRemovedOnceADayByTheLogsClock) {
  TManualClock clock(SystemClock().Now());
  TServiceLogs logs(Options(clock));
  GLogSys->AddLog("today", TQLogLevel::llMessage);
  GLogGateway->AddLog("gateway today", TQLogLevel::llMessage);  // then idle: its file stays open
  logs.FlushAll();
  test::WriteFileBytes(dir / "log" / "stale.txt", "x");  // not the service's: never removed
  test::WriteFileBytes(dir / "log" / "WS_20261101000000000.log.gz", "x");
  GLogSys->AddLog("same day", TQLogLevel::llMessage);
  logs.FlushAll();
  EXPECT_TRUE(fs::exists(dir / "log" / "WS_20261101000000000.log.gz")) << "no clean-up before the day changes";

  // 16 days on (files made now are past the 15 days kept).
  clock.Advance(std::chrono::hours(24 * 16));
  GLogSys->AddLog("sixteen days on", TQLogLevel::llMessage);
  logs.FlushAll();
  EXPECT_FALSE(fs::exists(dir / "log" / "WS_20261101000000000.log.gz"));
  EXPECT_TRUE(fs::exists(dir / "log" / "stale.txt")) << "another program's file";
  EXPECT_TRUE(fs::exists(dir / "log" / "GATAWAY.log")) << "an open file is not removed, however old";
  logs.FlushAll();
  EXPECT_TRUE(AnyStartsWith(ReadLogTexts(dir / "log" / "SYS.log"), "删除过期日志文件 1 个"));

  // Once a day: a file made after today's run stays until the next day.
  test::WriteFileBytes(dir / "log" / "SYS_20261102000000000.log.gz", "x");
  GLogDevice->AddLog("later the same day", TQLogLevel::llMessage);
  logs.FlushAll();
  EXPECT_TRUE(fs::exists(dir / "log" / "SYS_20261102000000000.log.gz"));
  clock.Advance(std::chrono::hours(24));
  GLogDevice->AddLog("the next day", TQLogLevel::llMessage);
  logs.FlushAll();
  EXPECT_FALSE(fs::exists(dir / "log" / "SYS_20261102000000000.log.gz"));
  EXPECT_TRUE(fs::exists(dir / "log" / "stale.txt"));
  EXPECT_TRUE(fs::exists(dir / "log" / "DEVICE.log")) << "the file being written stays";
  EXPECT_EQ(ReadLogTexts(dir / "log" / "DEVICE.log").back(), "the next day");
}

// Occurrences of faults at given seconds: the first three of each fault in full, then one summary
// line per minute with the count since the last one; a fault quiet for two minutes starts afresh.
TEST(FaultSummaryTest, FirstOccurrencesInFullThenOneLinePerMinute) {
  struct TStep {
    int second;
    const char* fault;
    bool full;
    std::vector<std::string> summaries;
  };
  const std::string a = "接收数据-[网关数据][7]校验失败";
  const std::string b = "接收数据-[网关数据][8]校验失败";
  const TStep steps[] = {
      {0, a.c_str(), true, {}},
      {1, a.c_str(), true, {}},
      {2, a.c_str(), true, {}},
      {3, a.c_str(), false, {}},  // counted from here
      {4, b.c_str(), true, {}},   // another connection: its own count
      {30, a.c_str(), false, {}},
      {63, a.c_str(), false, {a + " … repeated 3 times"}},  // a minute after the first one counted
      {64, a.c_str(), false, {}},
      {130, b.c_str(), true, {a + " … repeated 1 times"}},  // a's count is due even though a is silent
      {200, b.c_str(), true, {}},
      {201, a.c_str(), true, {}},  // a was quiet for over two minutes: in full again
  };
  TFaultSummary summary;
  const TClock::SteadyTime start{std::chrono::hours(1)};
  for (const auto& s : steps) {
    const auto verdict = summary.Note(s.fault, start + std::chrono::seconds(s.second));
    EXPECT_EQ(verdict.writeFull, s.full) << "second " << s.second;
    EXPECT_EQ(verdict.summaries, s.summaries) << "second " << s.second;
  }
}

// Forgetting, every time and whoever notices: a fault quiet for less than two minutes is still
// counted, one quiet for longer is written in full again (its count still due reported with it),
// whether another fault came meanwhile or not; and after that its summaries come once a minute again.
TEST(FaultSummaryTest, AFaultQuietForTwoMinutesIsForgottenEveryTime) {
  struct TStep {
    int second;
    const char* fault;
    bool full;
    std::vector<std::string> summaries;
  };
  const std::string a = "接收数据-[设备数据][7]校验失败";
  const std::string b = "接收数据-[设备数据][8]校验失败";
  const std::string a1 = a + " … repeated 1 times";
  const TStep steps[] = {
      {0, a.c_str(), true, {}},
      {1, a.c_str(), true, {}},
      {2, a.c_str(), true, {}},
      {3, a.c_str(), false, {}},
      {73, b.c_str(), true, {a1}},     // a's count, and a kept: quiet for 70 s
      {103, a.c_str(), false, {}},     // quiet for 100 s: still counted
      {230, a.c_str(), true, {a1}},    // quiet for 127 s, nothing else came: in full, with the count of 103
      {231, a.c_str(), true, {}},
      {232, a.c_str(), true, {}},
      {233, a.c_str(), false, {}},
      {293, a.c_str(), false, {a + " … repeated 2 times"}},
      {294, a.c_str(), false, {}},
      {353, a.c_str(), false, {}},
      {354, a.c_str(), false, {a + " … repeated 3 times"}},
      {475, a.c_str(), true, {}},      // quiet for 121 s, nothing left to report
  };
  TFaultSummary summary;
  const TClock::SteadyTime start{std::chrono::hours(1)};
  for (const auto& s : steps) {
    const auto verdict = summary.Note(s.fault, start + std::chrono::seconds(s.second));
    EXPECT_EQ(verdict.writeFull, s.full) << "second " << s.second;
    EXPECT_EQ(verdict.summaries, s.summaries) << "second " << s.second;
  }
}

TEST(FaultSummaryTest, TheNumberOfFaultsTrackedIsCapped) {
  TFaultSummary summary({.fullLines = 1, .period = std::chrono::minutes(1), .maxFaults = 2});
  const TClock::SteadyTime t{std::chrono::hours(1)};
  EXPECT_TRUE(summary.Note("a", t).writeFull);
  EXPECT_FALSE(summary.Note("a", t + std::chrono::seconds(1)).writeFull);
  EXPECT_TRUE(summary.Note("b", t + std::chrono::seconds(2)).writeFull);
  // A third fault drops the least recently seen one (a), whose count is reported.
  const auto verdict = summary.Note("c", t + std::chrono::seconds(3));
  EXPECT_TRUE(verdict.writeFull);
  EXPECT_EQ(verdict.summaries, std::vector<std::string>{"a … repeated 1 times"});
  EXPECT_TRUE(summary.Note("a", t + std::chrono::seconds(4)).writeFull) << "a was forgotten";
}

}  // namespace
}  // namespace vantrel
