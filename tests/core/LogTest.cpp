/*
 * Exercises logs that queue their entries and write them as UTF-16 files, then background jobs and
 * gzip compression on their own. A log test builds its log in an inner scope, posts with AddLog
 * and lets the scope end, because destruction drains the queue and waits for running compressions;
 * the files are read after that. The fixture supplies a temporary folder and a manual clock, so
 * time stamps and the names of rolled files can be compared exactly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "service/core/BackgroundJobs.h"
#include "service/core/DateTime.h"
#include "service/core/Gzip.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/SystemInfo.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using test::ReadLogLines;
using test::ReadLogTexts;

// Gives an empty string when the file cannot be opened. gzread returns 0 at the end and -1 on an
// error, and both end the loop, so a damaged file yields what was read before the damage. zlib
// also passes a file that is not gzip through unchanged, so readable text alone does not prove
// compression.
std::string Gunzip(const std::filesystem::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // The options point to the fixture's clock, so a log made from them must be destroyed before the
  // fixture is.
  TLogOptions Options() {
    TLogOptions options;
    options.folder = dir.Path() / "log";
    options.clock = &clock;
    return options;
  }
  std::filesystem::path LogFile(const std::string& name) const { return dir.Path() / "log" / name; }

  test::TTempDir dir;
  // Stands at 08:15:02.114 local time until a test moves it, which is why expected prefixes can be
  // written out.
  TManualClock clock{FromLocalTime({2026, 12, 16, 8, 15, 2, 114})};
};

TEST_F(LogTest, WritesUtf16LinesWithTimeThreadAndTag) {
  {
    THSLog log("SYS.log", true, Options());
    log.AddLog("创建对象-网关", TQLogLevel::llMessage);
    log.AddLog("", TQLogLevel::llMessage);  // nothing
    log.AddLog("warn", TQLogLevel::llWarning);
  }
  const auto lines = ReadLogLines(LogFile("SYS.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The tag carries the id of the thread that called AddLog, here the test's own.
  const std::string tid = std::to_string(os::CurrentThreadId());
  EXPECT_EQ(lines[0], "[08:15:02.114][" + tid + "][MSG]:创建对象-网关");
  EXPECT_EQ(lines[1], "[08:15:02.114][" + tid + "][WARN]:warn");
}

// Constructing a log must not create its file, and an empty text does not count as an entry even
// at the most urgent level.
TEST_F(LogTest, EmptyTextCreatesNoFile) {
  { THSLog("SYS.log", true, Options()).AddLog("", TQLogLevel::llEmergency); }
  EXPECT_FALSE(std::filesystem::exists(LogFile("SYS.log")));
}

TEST_F(LogTest, LevelDecidesWhatIsWritten) {
  struct TCase {
    int logLevel;
    TQLogLevel level;
    bool written;
  };
  // Lower levels are more urgent: a log at 0 takes emergencies but not alerts, one at 3 takes
  // errors but not warnings, and debug lines need 7.
  const TCase cases[] = {
      {6, TQLogLevel::llDebug, false},   {7, TQLogLevel::llDebug, true},     {6, TQLogLevel::llMessage, true},
      {0, TQLogLevel::llEmergency, true}, {0, TQLogLevel::llAlert, false},   {0, TQLogLevel::llMessage, false},
      {3, TQLogLevel::llError, true},     {3, TQLogLevel::llWarning, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own file, so the 0 or 1 lines found later belong to that case alone.
    const std::string name = "L" + std::to_string(n++) + ".log";
    {
      THSLog log(name, true, Options());
      log.SetLevel(static_cast<std::uint8_t>(c.logLevel));
      EXPECT_EQ(log.Accepts(c.level), c.written);
      log.AddLog("line", c.level);
    }
    EXPECT_EQ(ReadLogTexts(LogFile(name)).size(), c.written ? 1u : 0u) << "level " << c.logLevel;
  }
  {
    THSLog off("off.log", false, Options());  // recording off: nothing at any level
    off.AddLog("line", TQLogLevel::llEmergency);
  }
  EXPECT_FALSE(std::filesystem::exists(LogFile("off.log")));
}

TEST_F(LogTest, BusinessLogKeepsLevelSixWhenTheOthersGoToZero) {
  {
    // The GLog pointers are usable while this object lives; its destruction sets them back to
    // null, as checked below for GLogSys.
    TServiceLogs logs(Options());
    logs.SetLevel(0);
    for (THSLog* log : {GLogSys, GLogGateway, GLogDevice, GLogWS, GLogBusiness}) {
      log->AddLog("message", TQLogLevel::llMessage);
      log->AddLog("emergency", TQLogLevel::llEmergency);
    }
  }
  EXPECT_EQ(GLogSys, nullptr);
  for (const char* name : {"SYS.log", "GATAWAY.log", "DEVICE.log", "WS.log"}) {
    EXPECT_EQ(ReadLogTexts(LogFile(name)), std::vector<std::string>{"emergency"}) << name;
  }
  EXPECT_EQ(ReadLogTexts(LogFile("Business.log")), (std::vector<std::string>{"message", "emergency"}));
}

TEST_F(LogTest, NewDayRollsTheFileAndStartsWithADateLine) {
  clock.SetWall(FromLocalTime({2026, 12, 16, 23, 59, 59, 500}));
  {
    THSLog log("SYS.log", true, Options());
    log.AddLog("first day", TQLogLevel::llMessage);
    // Gets the first entry written while the clock still shows the old day; the roll then falls
    // between the two entries.
    log.Flush();
    clock.Advance(std::chrono::seconds(1));
    log.AddLog("second day", TQLogLevel::llMessage);
  }  // the destructor waits for the compression
  const auto lines = ReadLogLines(LogFile("SYS.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[2026-12-17]");
  EXPECT_TRUE(lines[1].ends_with("[MSG]:second day"));

  const auto rolled = test::FilesStartingWith(dir.Path() / "log", "SYS_");
  ASSERT_EQ(rolled.size(), 1u);
  // The stamp is the time of the roll, not of the last old entry: 23:59:59.500 plus one second is
  // 00:00:00.500 on the 17th.
  EXPECT_EQ(rolled[0].filename(), "SYS_20261217000000500.log.gz");
  // Gunzip would accept a plain file too, so the gzip tool confirms the format and checksum.
  EXPECT_EQ(std::system(("gzip -t " + rolled[0].string()).c_str()), 0);
  const std::string old = Gunzip(rolled[0]);
  EXPECT_EQ(old.substr(0, 2), "\xFF\xFE");
  // The length is given because the text holds NUL bytes, at which a plain literal would be cut: 5
  // characters of 2 bytes make 10.
  EXPECT_NE(old.find(std::string("f\0i\0r\0s\0t\0", 10)), std::string::npos);
}

TEST_F(LogTest, SizeLimitKeepsTheCrossingEntryInTheOldFile) {
  // "[hh:nn:ss.zzz][tid][MSG]:entryN....\r\n" in UTF-16: the 4th entry crosses the limit.
  const std::size_t lineBytes = 2 * (34 + std::to_string(os::CurrentThreadId()).size());
  TLogOptions options = Options();
  // The 2 is the byte order mark. With a four-digit thread id a line takes 76 bytes and the limit
  // is 231: three entries make 230 and still fit, the fourth brings the file to 306.
  options.maxFileSize = 2 + 3 * lineBytes + 1;
  {
    THSLog log("SYS.log", true, options);
    for (int i = 0; i < 5; ++i) {
      log.AddLog("entry" + std::to_string(i) + "....", TQLogLevel::llMessage);
      log.Flush();
      clock.Advance(std::chrono::milliseconds(1));
    }
  }
  const auto rolled = test::FilesStartingWith(dir.Path() / "log", "SYS_");
  ASSERT_EQ(rolled.size(), 1u);
  const std::string old = Gunzip(rolled[0]);
  EXPECT_EQ(old.size(), 2 + 4 * lineBytes);  // entries 0..3, the crossing one included
  test::WriteFileBytes(dir.Path() / "old.log", old);
  const auto oldTexts = ReadLogTexts(dir.Path() / "old.log");
  ASSERT_EQ(oldTexts.size(), 4u);
  EXPECT_EQ(oldTexts.back(), "entry3....");
  // The next entry starts the new file, without a date line (the day did not change).
  EXPECT_EQ(ReadLogLines(LogFile("SYS.log")).size(), 1u);
  EXPECT_EQ(ReadLogTexts(LogFile("SYS.log")), std::vector<std::string>{"entry4...."});
}

TEST_F(LogTest, FileOfAnEarlierDayIsRolledAtOpening) {
  const auto path = LogFile("SYS.log");
  test::WriteFileBytes(path, std::string("\xFF\xFE", 2) + std::string("o\0l\0d\0\r\0\n\0", 10));
  // The day of an existing file is taken from its modification time and compared with the log's
  // clock, so the time is set relative to the manual clock.
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(clock.Now() - std::chrono::hours(48)));
  const auto bomOnly = LogFile("WS.log");
  test::WriteFileBytes(bomOnly, std::string("\xFF\xFE", 2));
  std::filesystem::last_write_time(
      bomOnly, std::chrono::file_clock::from_sys(clock.Now() - std::chrono::hours(48)));
  {
    THSLog sys("SYS.log", true, Options());
    sys.AddLog("today", TQLogLevel::llMessage);
    THSLog ws("WS.log", true, Options());
    ws.AddLog("today", TQLogLevel::llMessage);
  }
  EXPECT_EQ(ReadLogLines(path).size(), 1u);  // no date line: the opening was today
  ASSERT_EQ(test::FilesStartingWith(dir.Path() / "log", "SYS_").size(), 1u);
  EXPECT_TRUE(test::FilesStartingWith(dir.Path() / "log", "WS_").empty());  // only the mark: deleted
}

TEST_F(LogTest, SameDayFileIsAppendedTo) {
  { THSLog("SYS.log", true, Options()).AddLog("one", TQLogLevel::llMessage); }
  // The write above left a modification time from the real clock. Without this line the second
  // opening could take the file for one of another day and roll it.
  std::filesystem::last_write_time(LogFile("SYS.log"), std::chrono::file_clock::from_sys(clock.Now()));
  { THSLog("SYS.log", true, Options()).AddLog("two", TQLogLevel::llMessage); }
  EXPECT_EQ(ReadLogTexts(LogFile("SYS.log")), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogTest, HeldFileMovesToAnAlternativeName) {
  std::filesystem::create_directories(dir.Path() / "log");
  const int fd = ::open(LogFile("SYS.log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this one blocks the log's own open of the
  // same file just as another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  { THSLog("SYS.log", true, Options()).AddLog("elsewhere", TQLogLevel::llMessage); }
  ::close(fd);
  const auto alternative = LogFile("SYS_" + std::to_string(os::ProcessId()) + "_1.log");
  EXPECT_EQ(ReadLogTexts(alternative), std::vector<std::string>{"elsewhere"});
}

TEST_F(LogTest, ManyThreadsKeepTheirOrderAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  {
    THSLog log("SYS.log", true, Options());
    // Declared after the log, so destroyed first: the threads are joined before the log they post
    // to goes away.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.AddLog(std::to_string(t) + " " + std::to_string(i), TQLogLevel::llMessage);
      });
    }
  }  // threads joined, then the log drains at destruction
  // Threads may interleave freely, so order is checked per thread: next[t] is the number expected
  // next from thread t. A text such as "3 17" must arrive when next[3] is 17, which then becomes
  // 18.
  std::vector<int> next(kThreads, 0);
  const auto texts = ReadLogTexts(LogFile("SYS.log"));
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& text : texts) {
    const int t = std::stoi(text);
    const int i = std::stoi(text.substr(text.find(' ') + 1));
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << text;
  }
}

TEST_F(LogTest, QueueOverItsLimitDropsAndSaysSo) {
  TLogOptions options = Options();
  options.queueLimitBytes = 2048;
  constexpr int kPosted = 20000;
  std::uint64_t dropped = 0;
  {
    THSLog log("SYS.log", true, options);
    for (int i = 0; i < kPosted; ++i) log.AddLog("line " + std::to_string(i), TQLogLevel::llMessage);
    log.Flush();
    // Read after the last post, so the count can no longer grow.
    dropped = log.DroppedCount();
  }
  const auto texts = ReadLogTexts(LogFile("SYS.log"));
  std::size_t notes = 0;
  std::uint64_t noted = 0;
  for (const auto& text : texts) {
    if (text.starts_with("日志队列已满，丢弃 ")) {
      ++notes;
      noted += std::stoull(text.substr(std::string("日志队列已满，丢弃 ").size()));
    }
  }
  // Every posted line is either written or counted as dropped, and the notes are extra lines to
  // subtract. With 2 notes and 50 dropped, the file has 19952 texts: 19952 - 2 + 50 = 20000.
  EXPECT_EQ(texts.size() - notes + dropped, static_cast<std::size_t>(kPosted));
  EXPECT_EQ(noted, dropped);
}

// A background job that throws (out of memory in a compression) ends only itself: the failure is
// reported, the other jobs run, and the owner's destructor joins them all.
TEST(BackgroundJobsTest, AJobThatThrowsIsReportedAndEndsOnlyItself) {
  std::mutex lock;
  std::vector<std::string> reports;
  std::atomic<int> ran{0};
  {
    TBackgroundJobs jobs([&](const std::string& what) {
      // Failing jobs may report from several threads at once, so the vector needs the lock; after
      // the scope the jobs are joined and it is read without one.
      std::lock_guard guard(lock);
      reports.push_back(what);
    });
    jobs.Run([] { throw std::bad_alloc(); });
    jobs.Run([] { throw std::runtime_error("disk gone"); });
    // Not a std::exception, so there is no message to pass on and the report is a fixed text.
    jobs.Run([] { throw 42; });
    for (int i = 0; i < 3; ++i) jobs.Run([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 3);
  // The jobs finish in no set order.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"disk gone", "std::bad_alloc", "unknown error"}));
}

// A compression that cannot be done leaves its source, removes its partial target and holds no
// descriptor.
TEST(BackgroundJobsTest, AFailedCompressionKeepsTheSourceAndNoDescriptor) {
  test::TTempDir dir;
  const auto countDescriptors = [] {
    // Listing the folder opens a descriptor that is itself counted, but equally in both counts, so
    // comparing them stays exact.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  std::filesystem::create_directories(dir / "a-folder.log");
  const auto before = countDescriptors();
  EXPECT_FALSE(GzipFileAndRemove(dir / "a-folder.log", dir / "a-folder.log.gz"));  // reading a folder fails
  EXPECT_FALSE(GzipFileAndRemove(dir / "missing.log", dir / "missing.log.gz"));
  test::WriteFileBytes(dir / "x.log", "text");
  // Here the source is readable and the target cannot be created; the source must survive this as
  // well.
  EXPECT_FALSE(GzipFileAndRemove(dir / "x.log", dir / "no-folder" / "x.log.gz"));
  EXPECT_EQ(countDescriptors(), before);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a-folder.log.gz"));
  EXPECT_TRUE(std::filesystem::exists(dir / "x.log"));
}

}  // namespace
}  // namespace vantrel
