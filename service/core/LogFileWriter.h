// TLogFileWriter: the file side of one THSLog. It formats each entry as a UTF-16LE line
// ("[hh:nn:ss.zzz][tid][TAG]:text"), buffers the lines of a batch and writes them together, rolls
// the file on a new day or at the size limit (the rolled file is gzip-compressed in the
// background), opens an alternative name when another process holds the file, and keeps the
// failure streak: lines lost while writes fail are counted, the first failure and the recovery each
// get one line (the debug channel and the folder's report log), and the first write that works
// again starts with the line saying what was lost.
//
// Threads: the log's writer thread alone, but for LostLines, LostBytes and FailingNow (any thread).
// The background compressions report from their own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "service/core/BackgroundJobs.h"
#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/LogFile.h"
#include "service/core/os/ExclusiveFile.h"

namespace vantrel {

// One posted line: when, from which thread, at which level.
struct TLogEntry {
  TClock::WallTime time;
  std::uint32_t threadId;
  TQLogLevel level;
  std::string text;
};

class TLogFileWriter {
 public:
  TLogFileWriter(const THSLog& owner, const TLogOptions& options, TClock& clock, std::filesystem::path folder,
                 std::filesystem::path path, std::shared_ptr<TLogFolderBudget> budget);
  TLogFileWriter(const TLogFileWriter&) = delete;
  TLogFileWriter& operator=(const TLogFileWriter&) = delete;

  // A batch of entries begins: the folder's daily clean-up when it holds any, and the file may be
  // tried once more.
  void BeginBatch(bool entries);
  // Formats one entry into the buffer (opening or rolling the file first when it has to).
  void WriteEntry(const TLogEntry& entry);
  // The batch has ended: a streak of failures tries the file once more, and the buffer is written.
  void EndBatch();
  // Writes what is buffered and closes the file.
  void CloseFile();

  // Whether the last write or opening failed, and whether the retry of such a streak is due.
  bool Failing() const { return fFailing; }
  bool RetryDue() const;
  // The local time of a wall time, the time-zone lookup done once per second.
  TLocalTime LocalOf(TClock::WallTime t);

  std::uint64_t LostLines() const { return fLostLines.load(std::memory_order_relaxed); }
  std::uint64_t LostBytes() const { return fLostBytes.load(std::memory_order_relaxed); }
  bool FailingNow() const { return fFailingNow.load(std::memory_order_relaxed); }

 private:
  static void AppendLine(std::string& out, const TLogEntry& entry, const TLocalTime& local);
  void WriteBuffer();
  void ClearBuffer();
  std::string Prefix();
  bool WriteFile(const std::string& data);
  void Lose(std::uint64_t lines, std::uint64_t bytes);
  void Fail(const std::filesystem::path& file, const std::string& reason, bool opening);
  void EndStreak();
  void Say(const std::string& line, TQLogLevel level) noexcept;
  bool OpenFile();
  void RollFile();
  void ReportJobFailure(const std::string& what) noexcept;
  void ReportError(const std::filesystem::path& file, const std::string& reason);

  static constexpr int kAlternativeNames = 100;
  static constexpr std::size_t kBufferFlushBytes = 256 * 1024;

  const THSLog& fOwner;
  const TLogOptions& fOptions;
  TClock& fClock;
  const std::filesystem::path fFolder;
  const std::filesystem::path fPath;
  const std::shared_ptr<TLogFolderBudget> fBudget;

  // Written by the writer thread, read by any.
  std::atomic<std::uint64_t> fLostLines{0};
  std::atomic<std::uint64_t> fLostBytes{0};
  std::atomic<bool> fFailingNow{false};

  os::TExclusiveFile fFile;
  std::filesystem::path fActivePath;
  TLocalTime fFileDate;
  bool fErrorReported = false;
  bool fBudgetChecked = false;
  std::string fBuffer;
  std::uint64_t fBufferLines = 0;  // the entries in fBuffer
  // The failure streak: whether the last write or opening failed, what it has lost, why, and when
  // to try again with nothing new to write.
  bool fFailing = false;
  std::uint64_t fStreakLines = 0;
  std::uint64_t fStreakBytes = 0;
  std::string fStreakReason;
  std::string fWriteError;
  TClock::SteadyTime fRetryDue{};
  bool fOpenFailedInBatch = false;  // the file could not be opened for this batch: not tried again
  bool fCutShort = false;           // a failed write left part of a line at the file's end
  std::int64_t fCachedSecond = INT64_MIN;
  TLocalTime fCachedLocal;
  // Declared after the file state, so compressions finish before it goes.
  TBackgroundJobs fJobs{[this](const std::string& what) { ReportJobFailure(what); }};
};

}  // namespace vantrel
