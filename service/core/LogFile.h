// THSLog: one log file written in the background. Posting a line only appends it to an in-memory
// queue and returns; a writer thread owned by the object formats it as a UTF-16LE line, rolls the
// file on a new day or at the size limit, and has rolled files gzip-compressed in the background.
// The writer lets the lines of a busy moment gather for up to 50 ms and writes them together, so a
// line reaches the file within about 50 ms of being posted (Flush waits for every line posted).
// A write that fails (a full disk, a folder that cannot be made or written) loses the lines it held:
// they are counted (lines and bytes), the first failure of a streak and the recovery each get one
// line on the debug channel (standard error) and in the folder's report log (SYS.log) when it can be
// written, and once the file takes writes again its first line says how many were lost
// ("[LOG]写入失败 - 丢失 N 行 (N lines lost) ..."). While writes fail the writer tries again every
// retryPeriod of its clock, also when no new line comes, so the recovery is seen without traffic.
// Every member may be called from any thread; lines of one log keep the order they were posted in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "service/core/Clock.h"

namespace vantrel {

// Severity, most severe first; a log writes the entries whose level is at most its Level.
enum class TQLogLevel : std::uint8_t {
  llEmergency = 0,
  llAlert = 1,
  llFatal = 2,
  llError = 3,
  llWarning = 4,
  llHint = 5,
  llMessage = 6,
  llDebug = 7,
};

// "[EMG]", "[ALERT]", ... as written in the file.
std::string_view LevelTag(TQLogLevel level);

class TLogFolderBudget;

// What a test's fault hook makes of one write to the file: `fail` makes it fail as a full disk does,
// after the first `written` bytes reached the file, with `reason` as the system's error text.
struct TLogWriteFault {
  bool fail = false;
  std::size_t written = 0;
  std::string reason = "No space left on device";
};

struct TLogOptions {
  std::filesystem::path folder;                       // empty: the folder "log" below AppPath
  TClock* clock = nullptr;                            // null: the system clock
  std::uint64_t maxFileSize = 20 * 1024 * 1024;       // roll once a write brings the file to this
  std::size_t queueLimitBytes = 16 * 1024 * 1024;     // past this, new lines are dropped and counted
  // The folder's size budget and daily age clean-up, shared by the logs of one folder; null: none.
  std::shared_ptr<TLogFolderBudget> folderBudget;
  // While writes fail, how long the writer waits on `clock` before it tries again with nothing new.
  std::chrono::milliseconds retryPeriod{1000};
  // Tests only: asked on the writer's thread before each write with the bytes about to go.
  std::function<TLogWriteFault(std::size_t bytes)> writeFault;
};

class THSLog {
 public:
  static constexpr std::uint8_t kDefaultLevel = 6;

  THSLog(std::string fileName, bool needRecord, TLogOptions options = {});
  // Writes everything still queued, closes the file and waits for running compressions.
  ~THSLog();
  THSLog(const THSLog&) = delete;
  THSLog& operator=(const THSLog&) = delete;

  // Queues `text` when it is not empty, recording is on and `level` is within Level; also passes
  // every non-empty text to the debug-output channel. Never blocks on the file, never throws.
  void AddLog(std::string text, TQLogLevel level) noexcept;

  // Whether AddLog at this level would do anything (lets callers skip formatting costly text).
  bool Accepts(TQLogLevel level) const noexcept;

  std::uint8_t Level() const noexcept { return fLevel.load(std::memory_order_relaxed); }
  void SetLevel(std::uint8_t level) noexcept { fLevel.store(level, std::memory_order_relaxed); }
  bool NeedRecord() const noexcept { return fNeedRecord.load(std::memory_order_relaxed); }
  void SetNeedRecord(bool on) noexcept { fNeedRecord.store(on, std::memory_order_relaxed); }

  // Blocks until every line posted before the call has been handed to the file.
  void Flush();
  // The configured file (the writer may use an alternative name when this one is held).
  std::filesystem::path FilePath() const;
  // Lines dropped because the queue was over its limit (the writer notes each drop in the file).
  std::uint64_t DroppedCount() const noexcept;
  // Lines, and their bytes as they would stand in the file, lost because a write or the opening of
  // the file failed; and whether the last attempt failed (a streak that has not ended yet).
  std::uint64_t LostLineCount() const noexcept;
  std::uint64_t LostByteCount() const noexcept;
  bool WriteFailing() const noexcept;

 private:
  class TWriter;
  std::atomic<std::uint8_t> fLevel{kDefaultLevel};
  std::atomic<bool> fNeedRecord;
  std::unique_ptr<TWriter> fWriter;
};

// Writes through a log that may be absent (null), as in tests that build no logs.
void WriteLog(THSLog* log, TQLogLevel level, std::string text) noexcept;

// Formats only when the line would be written or shown.
template <typename... Args>
void WriteLogF(THSLog* log, TQLogLevel level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (log == nullptr || !log->Accepts(level)) return;
  try {
    log->AddLog(fmt::format(format, std::forward<Args>(args)...), level);
  } catch (...) {
    // a line that cannot be formatted is not worth failing the caller for
  }
}

}  // namespace vantrel
