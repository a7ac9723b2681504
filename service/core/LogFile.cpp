#include "service/core/LogFile.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/AppPath.h"
#include "service/core/BackgroundJobs.h"
#include "service/core/DateTime.h"
#include "service/core/DebugOutput.h"
#include "service/core/Gzip.h"
#include "service/core/LogFolderBudget.h"
#include "service/core/Utf16.h"
#include "service/core/os/DebugChannel.h"
#include "service/core/os/ExclusiveFile.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/Utf8Path.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

namespace fs = std::filesystem;

std::string_view LevelTag(TQLogLevel level) {
  switch (level) {
    case TQLogLevel::llEmergency: return "[EMG]";
    case TQLogLevel::llAlert: return "[ALERT]";
    case TQLogLevel::llFatal: return "[FATAL]";
    case TQLogLevel::llError: return "[ERROR]";
    case TQLogLevel::llWarning: return "[WARN]";
    case TQLogLevel::llHint: return "[HINT]";
    case TQLogLevel::llMessage: return "[MSG]";
    case TQLogLevel::llDebug: return "[DEBUG]";
  }
  return "[MSG]";
}

// The queue and the writer thread. Producers hold fLock only to append; the writer swaps the whole
// queue out under it and does all formatting and file work without it.
class THSLog::TWriter {
 public:
  TWriter(const THSLog& owner, std::string fileName, TLogOptions options)
      : fOwner(owner),
        fOptions(std::move(options)),
        fClock(fOptions.clock != nullptr ? *fOptions.clock : SystemClock()),
        fFolder(fOptions.folder.empty() ? TAppPara::HomePath() / "log" : fOptions.folder),
        fPath(fFolder / fileName),
        fBudget(fOptions.folderBudget),
        fThread([this] {
          const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
          Run();
        }) {}

  ~TWriter() {
    {
      std::lock_guard lock(fLock);
      fStop = true;
    }
    fWake.notify_one();
    fThread.join();
  }

  const fs::path& Path() const { return fPath; }

  std::uint64_t Dropped() const {
    std::lock_guard lock(fLock);
    return fDroppedTotal;
  }
  std::uint64_t LostLines() const { return fLostLines.load(std::memory_order_relaxed); }
  std::uint64_t LostBytes() const { return fLostBytes.load(std::memory_order_relaxed); }
  bool Failing() const { return fFailingNow.load(std::memory_order_relaxed); }

  void Post(TQLogLevel level, std::string&& text) noexcept {
    const auto now = fClock.Now();
    const std::uint32_t tid = os::CurrentThreadId();
    const std::size_t cost = sizeof(TEntry) + text.capacity();
    bool wake = false;
    {
      std::lock_guard lock(fLock);
      if (fPendingBytes + cost > fOptions.queueLimitBytes) {
        ++fDropped;
        ++fDroppedTotal;
        return;
      }
      try {
        fPending.push_back(TEntry{now, tid, level, std::move(text)});
      } catch (...) {
        ++fDropped;
        ++fDroppedTotal;
        return;
      }
      fPendingBytes += cost;
      ++fPosted;
      // The first line after a quiet spell wakes the writer; while it gathers, only a queue grown
      // past kGatherBytes cuts the gathering short.
      if (fSleeping) {
        wake = true;
        fSleeping = false;
      } else if (fGathering && fPendingBytes >= kGatherBytes) {
        wake = true;
        fGathering = false;
      }
    }
    if (wake) fWake.notify_one();
  }

  void Flush() {
    std::unique_lock lock(fLock);
    const std::uint64_t target = fPosted;
    if (fWritten < target) {
      fFlushWanted = true;
      fSleeping = false;
      fGathering = false;
      fWake.notify_one();
    }
    fDrained.wait(lock, [&] { return fWritten >= target; });
  }

 private:
  struct TEntry {
    TClock::WallTime time;
    std::uint32_t threadId;
    TQLogLevel level;
    std::string text;
  };

  void Run() {
    std::vector<TEntry> batch;
    for (;;) {
      std::uint64_t dropped = 0;
      std::uint64_t batchEnd = 0;
      bool stop = false;
      {
        std::unique_lock lock(fLock);
        // While writes fail, the writer also wakes to try again once the retry period has passed on
        // its clock; it looks at the clock every kRetryPoll, so a test's clock moved on is seen.
        while (fPending.empty() && !fStop && !RetryDue()) {
          fSleeping = true;
          if (fFailing) {
            fWake.wait_for(lock, kRetryPoll);
          } else {
            fWake.wait(lock);
          }
        }
        fSleeping = false;
        // Let the lines of a busy moment gather, so that they cost one wake and one write instead
        // of one each. A flush, a stop or a full gathering ends the wait at once.
        if (!fStop && !fFlushWanted && !fPending.empty()) {
          fGathering = true;
          fWake.wait_for(lock, kGatherTime,
                         [&] { return fStop || fFlushWanted || fPendingBytes >= kGatherBytes; });
          fGathering = false;
        }
        fFlushWanted = false;
        batch.swap(fPending);
        fPendingBytes = 0;
        dropped = fDropped;
        fDropped = 0;
        batchEnd = fPosted;
        stop = fStop && batch.empty();
      }
      if (fBudget && !batch.empty()) fBudget->DailyCleanup();
      fOpenFailedInBatch = false;
      if (dropped > 0) {
        WriteEntry(TEntry{fClock.Now(), os::CurrentThreadId(), TQLogLevel::llWarning,
                          fmt::format("日志队列已满，丢弃 {} 条日志", dropped)});
      }
      for (TEntry& entry : batch) WriteEntry(entry);
      batch.clear();
      // A streak of failures is tried again at every batch, and on its own once the retry is due.
      if (fFailing && !fFile.IsOpen() && !fOpenFailedInBatch && !OpenFile()) fOpenFailedInBatch = true;
      WriteBuffer();
      {
        std::lock_guard lock(fLock);
        fWritten = batchEnd;
      }
      fDrained.notify_all();
      if (stop) break;
    }
    CloseFile();
  }

  // Local time of a wall time, with the time-zone lookup done once per second.
  TLocalTime LocalOf(TClock::WallTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ms / 1000;
    int milli = static_cast<int>(ms % 1000);
    if (milli < 0) {
      milli += 1000;
      --secs;
    }
    if (secs != fCachedSecond) {
      fCachedSecond = secs;
      fCachedLocal = ToLocalTime(TClock::WallTime{std::chrono::seconds{secs}});
    }
    TLocalTime local = fCachedLocal;
    local.millisecond = milli;
    return local;
  }

  void WriteEntry(const TEntry& entry) {
    const TLocalTime local = LocalOf(entry.time);
    bool newDay = false;
    if (fFile.IsOpen() && !local.SameDay(fFileDate)) {
      RollFile();
      newDay = true;
    }
    if (!fFile.IsOpen()) {
      // Once the file could not be opened, the rest of the batch is lost without trying again.
      if (fOpenFailedInBatch || !OpenFile()) {
        fOpenFailedInBatch = true;
        std::string line;
        AppendLine(line, entry, local);
        Lose(1, line.size());
        return;
      }
      newDay = newDay || !local.SameDay(fFileDate);
    }
    if (newDay) {
      AppendUtf16LE(fBuffer, fmt::format("[{:04}-{:02}-{:02}]\r\n", local.year, local.month, local.day));
    }
    fFileDate = local;
    AppendLine(fBuffer, entry, local);
    ++fBufferLines;
    if (fFile.Size() + fBuffer.size() >= fOptions.maxFileSize) {
      RollFile();  // the entry that crossed the limit stays in the old file
    } else if (fBuffer.size() >= kBufferFlushBytes) {
      WriteBuffer();
    }
  }

  // "[hh:nn:ss.zzz][tid][TAG]:text\r\n" in UTF-16LE.
  static void AppendLine(std::string& out, const TEntry& entry, const TLocalTime& local) {
    char head[64];
    const auto head_end = fmt::format_to_n(head, sizeof head, "[{:02}:{:02}:{:02}.{:03}][{}]{}:", local.hour,
                                           local.minute, local.second, local.millisecond, entry.threadId,
                                           LevelTag(entry.level));
    AppendUtf16LE(out, std::string_view(head, static_cast<std::size_t>(head_end.out - head)));
    AppendUtf16LE(out, entry.text);
    AppendUtf16LE(out, "\r\n");
  }

  // Hands the buffer to the file. A write that fails loses the buffer's lines (counted); the first
  // write that works again after a streak of failures starts with the line saying what was lost.
  void WriteBuffer() {
    if (fBuffer.empty() && !fFailing) return;
    if (!fFile.IsOpen()) {
      Lose(fBufferLines, fBuffer.size());
      ClearBuffer();
      return;
    }
    std::string out = Prefix();
    const std::uint64_t before = fFile.Size();
    bool written = false;
    if (out.empty()) {
      written = WriteFile(fBuffer);
    } else {
      out += fBuffer;
      written = WriteFile(out);
    }
    if (written) {
      fCutShort = false;
      if (fFailing) EndStreak();
    } else {
      if (fFile.Size() != before) fCutShort = true;  // the file now ends within a line
      Fail(fActivePath, fWriteError, false);
      Lose(fBufferLines, fBuffer.size());
    }
    ClearBuffer();
  }

  void ClearBuffer() {
    fBuffer.clear();
    fBufferLines = 0;
  }

  // What goes before the buffer: the byte-order mark of an empty file; after a write cut short, the
  // end of that line (a NUL byte first when the file holds an odd number of bytes, so the text
  // after it stays UTF-16); after a streak of failures, the line saying what it lost.
  std::string Prefix() {
    std::string out;
    if (fFile.Size() == 0) out.append("\xFF\xFE", 2);
    if (fCutShort) {
      if (fFile.Size() % 2 != 0) out.push_back('\0');
      AppendUtf16LE(out, "\r\n");
    }
    if (fFailing) {
      const TClock::WallTime now = fClock.Now();
      AppendLine(out,
                 TEntry{now, os::CurrentThreadId(), TQLogLevel::llWarning,
                        fmt::format("[LOG]写入失败 - 丢失 {} 行 ({} lines lost), {} 字节 - {}", fStreakLines,
                                    fStreakLines, fStreakBytes, fStreakReason)},
                 LocalOf(now));
    }
    return out;
  }

  bool WriteFile(const std::string& data) {
    if (fOptions.writeFault) {
      const TLogWriteFault fault = fOptions.writeFault(data.size());
      if (fault.fail) {
        if (fault.written > 0) fFile.Write(data.data(), std::min(fault.written, data.size()));
        fWriteError = fault.reason;
        return false;
      }
    }
    if (fFile.Write(data.data(), data.size())) return true;
    fWriteError = fFile.LastError();
    return false;
  }

  bool RetryDue() const { return fFailing && fClock.Steady() >= fRetryDue; }

  void Lose(std::uint64_t lines, std::uint64_t bytes) {
    if (lines == 0 && bytes == 0) return;
    fLostLines.fetch_add(lines, std::memory_order_relaxed);
    fLostBytes.fetch_add(bytes, std::memory_order_relaxed);
    fStreakLines += lines;
    fStreakBytes += bytes;
  }

  // A write or an opening failed: the first failure of a streak is said; each one puts the retry off.
  void Fail(const fs::path& path, const std::string& reason, bool opening) {
    fRetryDue = fClock.Steady() + fOptions.retryPeriod;
    if (fFailing) return;
    fFailing = true;
    fFailingNow.store(true, std::memory_order_relaxed);
    fStreakReason = reason;
    Say(fmt::format("[LOG]{} - \"{}\" - {}", opening ? "无法创建指定的日志文件" : "写入日志文件失败", Utf8OfPath(path),
                    reason),
        TQLogLevel::llError);
  }

  void EndStreak() {
    Say(fmt::format("[LOG]写入恢复 - \"{}\" - 丢失 {} 行 ({} lines lost), {} 字节", Utf8OfPath(fActivePath),
                    fStreakLines, fStreakLines, fStreakBytes),
        TQLogLevel::llWarning);
    fFailing = false;
    fFailingNow.store(false, std::memory_order_relaxed);
    fStreakLines = 0;
    fStreakBytes = 0;
    fStreakReason.clear();
  }

  // One line on the debug channel (standard error) and in the folder's report log (SYS.log) unless
  // this is that log (its own file says it in the line about the loss). The report log copies its
  // lines to the channel itself when debug output is on.
  void Say(const std::string& line, TQLogLevel level) noexcept {
    try {
      const bool posted = fBudget && fBudget->Report(line, level, &fOwner);
      if (!posted || !DebugOutputEnabled()) os::WriteDebugChannel(line);
    } catch (...) {
      // nothing more can be said
    }
  }

  bool OpenFile() {
    std::error_code ec;
    fs::create_directories(fFolder, ec);
    const TLocalTime today = LocalOf(fClock.Now());
    fs::path candidate = fPath;
    os::TExclusiveFile::TOpenResult result = fFile.Open(candidate);
    // A file held by another process: try name_<pid>_<n>.ext.
    for (int attempt = 1; result == os::TExclusiveFile::TOpenResult::Held && attempt <= kAlternativeNames;
         ++attempt) {
      candidate = fFolder / PathFromUtf8(fmt::format("{}_{}_{}{}", Utf8OfPath(fPath.stem()), os::ProcessId(), attempt,
                                                     Utf8OfPath(fPath.extension())));
      result = fFile.Open(candidate);
    }
    if (result != os::TExclusiveFile::TOpenResult::Opened) {
      Fail(candidate, fFile.LastError(), true);
      Lose(fBufferLines, fBuffer.size());
      ClearBuffer();
      return false;
    }
    fActivePath = candidate;
    fErrorReported = false;
    if (fBudget) fBudget->Hold(candidate);
    // A file left from an earlier day is rolled away before today's lines go in.
    if (fFile.Size() > 0) {
      const auto changed = fs::last_write_time(candidate, ec);
      if (!ec) {
        const auto changedWall = std::chrono::file_clock::to_sys(changed);
        if (LocalMilliseconds(LocalOf(changedWall)) / kMsPerDay < LocalMilliseconds(today) / kMsPerDay) {
          RollFile();
          result = fFile.Open(candidate);
          if (result != os::TExclusiveFile::TOpenResult::Opened) {
            Fail(candidate, fFile.LastError(), true);
            return false;
          }
          if (fBudget) fBudget->Hold(candidate);
        }
      }
    }
    fFileDate = today;  // an empty file gets its byte-order mark with its first write (Prefix)
    if (fBudget && !std::exchange(fBudgetChecked, true)) fBudget->Enforce();  // a folder left over budget
    return true;
  }

  // Closes the file and moves it to name_yyyymmddhhnnsszzz.ext, which is then compressed in the
  // background; a file holding nothing but the byte-order mark is deleted instead.
  void RollFile() {
    WriteBuffer();
    const std::uint64_t size = fFile.Size();
    const fs::path path = fActivePath;
    fFile.Close();
    std::error_code ec;
    if (size <= 2) {
      fs::remove(path, ec);
      if (fBudget) fBudget->Release(path);
      return;
    }
    const TLocalTime now = LocalOf(fClock.Now());
    const std::string stamp = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", now.year, now.month, now.day,
                                          now.hour, now.minute, now.second, now.millisecond);
    const auto gzipped = [](fs::path file) { return file += ".gz"; };
    fs::path rolled = path.parent_path() / PathFromUtf8(Utf8OfPath(path.stem()) + "_" + stamp + Utf8OfPath(path.extension()));
    for (int n = 1; fs::exists(rolled, ec) || fs::exists(gzipped(rolled), ec); ++n) {
      rolled = path.parent_path() /
               PathFromUtf8(fmt::format("{}_{}_{}{}", Utf8OfPath(path.stem()), stamp, n, Utf8OfPath(path.extension())));
    }
    const fs::path compressed = gzipped(rolled);
    if (fBudget) {
      // Both stay out of the budget's reach until the compression is over.
      fBudget->Hold(rolled);
      fBudget->Hold(compressed);
    }
    fs::rename(path, rolled, ec);
    if (fBudget) fBudget->Release(path);
    if (!ec) fCutShort = false;  // a line cut short stays in the rolled file
    if (ec) {
      if (fBudget) {
        fBudget->Release(rolled);
        fBudget->Release(compressed);
      }
      ReportError(rolled, ec.message());
      return;
    }
    fJobs.Run([this, rolled, compressed, budget = fBudget] {
      // The holds go whatever becomes of the compression, or the budget could never remove the files.
      struct TReleaseHolds {
        const std::shared_ptr<TLogFolderBudget>& budget;
        const fs::path& rolled;
        const fs::path& compressed;
        ~TReleaseHolds() {
          if (!budget) return;
          try {
            budget->Release(rolled);
            budget->Release(compressed);
          } catch (...) {
            // a hold that cannot be released keeps two files from the budget, nothing worse
          }
          budget->Enforce();
        }
      } release{budget, rolled, compressed};
      if (!GzipFileAndRemove(rolled, compressed)) {
        ReportJobFailure(fmt::format("{} stays uncompressed", Utf8OfPath(rolled)));
      }
    });
    if (fBudget) fBudget->Enforce();
  }

  void CloseFile() {
    WriteBuffer();
    const bool wasOpen = fFile.IsOpen();
    fFile.Close();
    if (fBudget && wasOpen) fBudget->Release(fActivePath);
  }

  // A compression that failed or threw (out of memory): one line in the folder's report log (SYS.log),
  // else on standard error. On the job's thread.
  void ReportJobFailure(const std::string& what) noexcept {
    try {
      const std::string line = fmt::format("压缩日志文件失败 - {}", what);
      if (fBudget) {
        fBudget->Report(line);
      } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
      }
    } catch (...) {
      // nothing more can be said
    }
  }

  // A rolled file that could not be renamed: once until a file is opened again.
  void ReportError(const fs::path& path, const std::string& reason) {
    if (fErrorReported) return;
    fErrorReported = true;
    Say(fmt::format("[LOG]无法重命名日志文件 - \"{}\" - {}", Utf8OfPath(path), reason), TQLogLevel::llError);
  }

  static constexpr int kAlternativeNames = 100;
  // While writes fail and no line comes, how often the writer looks at its clock for the retry.
  static constexpr std::chrono::milliseconds kRetryPoll{100};
  static constexpr std::size_t kBufferFlushBytes = 256 * 1024;
  // How long the writer lets lines gather once one arrives, and how much it lets gather at most.
  // This groups writes only; it is no timer of the service, so it waits on the steady clock itself.
  static constexpr std::chrono::milliseconds kGatherTime{50};
  static constexpr std::size_t kGatherBytes = 256 * 1024;

  const THSLog& fOwner;
  const TLogOptions fOptions;
  TClock& fClock;
  const fs::path fFolder;
  const fs::path fPath;
  const std::shared_ptr<TLogFolderBudget> fBudget;

  mutable std::mutex fLock;  // guards the members down to fDrained
  std::condition_variable fWake;
  std::condition_variable fDrained;
  std::vector<TEntry> fPending;
  std::size_t fPendingBytes = 0;
  std::uint64_t fPosted = 0;
  std::uint64_t fWritten = 0;
  std::uint64_t fDropped = 0;
  std::uint64_t fDroppedTotal = 0;
  bool fSleeping = false;   // the writer waits for a first line
  bool fGathering = false;  // the writer lets lines gather (kGatherTime)
  bool fFlushWanted = false;
  bool fStop = false;

  // Written by the writer thread, read by any.
  std::atomic<std::uint64_t> fLostLines{0};
  std::atomic<std::uint64_t> fLostBytes{0};
  std::atomic<bool> fFailingNow{false};

  // Writer thread only (fFailing and fRetryDue also read by it under fLock).
  os::TExclusiveFile fFile;
  fs::path fActivePath;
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

  std::thread fThread;  // last: starts once everything above is built
};

THSLog::THSLog(std::string fileName, bool needRecord, TLogOptions options)
    : fNeedRecord(needRecord), fWriter(std::make_unique<TWriter>(*this, std::move(fileName), std::move(options))) {}

THSLog::~THSLog() = default;

bool THSLog::Accepts(TQLogLevel level) const noexcept {
  return DebugOutputEnabled() || (NeedRecord() && static_cast<std::uint8_t>(level) <= Level());
}

void THSLog::AddLog(std::string text, TQLogLevel level) noexcept {
  if (text.empty()) return;
  DebugOutput(text);
  if (!NeedRecord() || static_cast<std::uint8_t>(level) > Level()) return;
  fWriter->Post(level, std::move(text));
}

void THSLog::Flush() { fWriter->Flush(); }

std::filesystem::path THSLog::FilePath() const { return fWriter->Path(); }

std::uint64_t THSLog::DroppedCount() const noexcept { return fWriter->Dropped(); }

std::uint64_t THSLog::LostLineCount() const noexcept { return fWriter->LostLines(); }

std::uint64_t THSLog::LostByteCount() const noexcept { return fWriter->LostBytes(); }

bool THSLog::WriteFailing() const noexcept { return fWriter->Failing(); }

void WriteLog(THSLog* log, TQLogLevel level, std::string text) noexcept {
  if (log != nullptr) log->AddLog(std::move(text), level);
}

}  // namespace vantrel
