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
  TWriter(std::string fileName, TLogOptions options)
      : fOptions(std::move(options)),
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
        while (fPending.empty() && !fStop) {
          fSleeping = true;
          fWake.wait(lock);
        }
        fSleeping = false;
        // Let the lines of a busy moment gather, so that they cost one wake and one write instead
        // of one each. A flush, a stop or a full gathering ends the wait at once.
        if (!fStop && !fFlushWanted) {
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
      if (dropped > 0) {
        WriteEntry(TEntry{fClock.Now(), os::CurrentThreadId(), TQLogLevel::llWarning,
                          fmt::format("日志队列已满，丢弃 {} 条日志", dropped)});
      }
      for (TEntry& entry : batch) WriteEntry(entry);
      batch.clear();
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
      if (!OpenFile()) return;
      newDay = newDay || !local.SameDay(fFileDate);
    }
    if (newDay) {
      AppendUtf16LE(fBuffer, fmt::format("[{:04}-{:02}-{:02}]\r\n", local.year, local.month, local.day));
    }
    fFileDate = local;
    char head[64];
    const auto head_end = fmt::format_to_n(head, sizeof head, "[{:02}:{:02}:{:02}.{:03}][{}]{}:", local.hour,
                                           local.minute, local.second, local.millisecond, entry.threadId,
                                           LevelTag(entry.level));
    AppendUtf16LE(fBuffer, std::string_view(head, static_cast<std::size_t>(head_end.out - head)));
    AppendUtf16LE(fBuffer, entry.text);
    AppendUtf16LE(fBuffer, "\r\n");
    if (fFile.Size() + fBuffer.size() >= fOptions.maxFileSize) {
      RollFile();  // the entry that crossed the limit stays in the old file
    } else if (fBuffer.size() >= kBufferFlushBytes) {
      WriteBuffer();
    }
  }

  void WriteBuffer() {
    if (fBuffer.empty() || !fFile.IsOpen()) return;
    if (!fFile.Write(fBuffer.data(), fBuffer.size())) {
      ReportError(fActivePath, fFile.LastError());
    }
    fBuffer.clear();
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
      ReportError(candidate, fFile.LastError());
      fBuffer.clear();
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
            ReportError(candidate, fFile.LastError());
            return false;
          }
          if (fBudget) fBudget->Hold(candidate);
        }
      }
    }
    if (fFile.Size() == 0) {
      static constexpr unsigned char kBom[] = {0xFF, 0xFE};
      if (!fFile.Write(kBom, sizeof kBom)) ReportError(candidate, fFile.LastError());
    }
    fFileDate = today;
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

  void ReportError(const fs::path& path, const std::string& reason) {
    if (fErrorReported) return;  // once per failure streak, not once per line
    fErrorReported = true;
    const std::string message = fmt::format("无法创建指定的日志文件 \"{}\"。({})\n", Utf8OfPath(path), reason);
    std::fwrite(message.data(), 1, message.size(), stderr);
  }

  static constexpr int kAlternativeNames = 100;
  static constexpr std::size_t kBufferFlushBytes = 256 * 1024;
  // How long the writer lets lines gather once one arrives, and how much it lets gather at most.
  // This groups writes only; it is no timer of the service, so it waits on the steady clock itself.
  static constexpr std::chrono::milliseconds kGatherTime{50};
  static constexpr std::size_t kGatherBytes = 256 * 1024;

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

  // Writer thread only.
  os::TExclusiveFile fFile;
  fs::path fActivePath;
  TLocalTime fFileDate;
  bool fErrorReported = false;
  bool fBudgetChecked = false;
  std::string fBuffer;
  std::int64_t fCachedSecond = INT64_MIN;
  TLocalTime fCachedLocal;
  // Declared after the file state, so compressions finish before it goes.
  TBackgroundJobs fJobs{[this](const std::string& what) { ReportJobFailure(what); }};

  std::thread fThread;  // last: starts once everything above is built
};

THSLog::THSLog(std::string fileName, bool needRecord, TLogOptions options)
    : fNeedRecord(needRecord), fWriter(std::make_unique<TWriter>(std::move(fileName), std::move(options))) {}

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

void WriteLog(THSLog* log, TQLogLevel level, std::string text) noexcept {
  if (log != nullptr) log->AddLog(std::move(text), level);
}

}  // namespace vantrel
