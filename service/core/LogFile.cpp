#include "service/core/LogFile.h"

#include <thread>
#include <utility>
#include <vector>

#include "service/core/AppPath.h"
#include "service/core/DebugOutput.h"
#include "service/core/LogFileWriter.h"
#include "service/core/Mutex.h"
#include "service/core/os/SystemInfo.h"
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
      : fOptions(std::move(options)),
        fClock(fOptions.clock != nullptr ? *fOptions.clock : SystemClock()),
        fFolder(fOptions.folder.empty() ? TAppPara::HomePath() / "log" : fOptions.folder),
        fPath(fFolder / fileName),
        fFile(owner, fOptions, fClock, fFolder, fPath, fOptions.folderBudget),
        fThread([this] {
          const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
          Run();
        }) {}

  ~TWriter() {
    {
      TLockGuard lock(fLock);
      fStop = true;
    }
    fWake.NotifyOne();
    fThread.join();
  }

  const fs::path& Path() const { return fPath; }

  std::uint64_t Dropped() const {
    TLockGuard lock(fLock);
    return fDroppedTotal;
  }
  std::uint64_t LostLines() const { return fFile.LostLines(); }
  std::uint64_t LostBytes() const { return fFile.LostBytes(); }
  bool Failing() const { return fFile.FailingNow(); }

  void Post(TQLogLevel level, std::string&& text) noexcept {
    const auto now = fClock.Now();
    const std::uint32_t tid = os::CurrentThreadId();
    const std::size_t cost = sizeof(TLogEntry) + text.capacity();
    bool wake = false;
    {
      TLockGuard lock(fLock);
      if (fPendingBytes + cost > fOptions.queueLimitBytes) {
        ++fDropped;
        ++fDroppedTotal;
        return;
      }
      try {
        fPending.push_back(TLogEntry{now, tid, level, std::move(text)});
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
    if (wake) fWake.NotifyOne();
  }

  void Flush() {
    TLockGuard lock(fLock);
    const std::uint64_t target = fPosted;
    if (fWritten < target) {
      fFlushWanted = true;
      fSleeping = false;
      fGathering = false;
      fWake.NotifyOne();
    }
    fDrained.Wait(fLock, [&]() REQUIRES(fLock) { return fWritten >= target; });
  }

 private:
  void Run() {
    std::vector<TLogEntry> batch;
    for (;;) {
      std::uint64_t dropped = 0;
      std::uint64_t batchEnd = 0;
      bool stop = false;
      {
        TLockGuard lock(fLock);
        // While writes fail, the writer also wakes to try again once the retry period has passed on
        // its clock; it looks at the clock every kRetryPoll, so a test's clock moved on is seen.
        while (fPending.empty() && !fStop && !fFile.RetryDue()) {
          fSleeping = true;
          if (fFile.Failing()) {
            fWake.WaitFor(fLock, kRetryPoll);
          } else {
            fWake.Wait(fLock);
          }
        }
        fSleeping = false;
        // Let the lines of a busy moment gather, so that they cost one wake and one write instead
        // of one each. A flush, a stop or a full gathering ends the wait at once.
        if (!fStop && !fFlushWanted && !fPending.empty()) {
          fGathering = true;
          fWake.WaitFor(fLock, kGatherTime, [&]() REQUIRES(fLock) {
            return fStop || fFlushWanted || fPendingBytes >= kGatherBytes;
          });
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
      fFile.BeginBatch(!batch.empty());
      if (dropped > 0) {
        fFile.WriteEntry(TLogEntry{fClock.Now(), os::CurrentThreadId(), TQLogLevel::llWarning,
                                   fmt::format("日志队列已满，丢弃 {} 条日志", dropped)});
      }
      for (TLogEntry& entry : batch) fFile.WriteEntry(entry);
      batch.clear();
      fFile.EndBatch();
      {
        TLockGuard lock(fLock);
        fWritten = batchEnd;
      }
      fDrained.NotifyAll();
      if (stop) break;
    }
    fFile.CloseFile();
  }

  // While writes fail and no line comes, how often the writer looks at its clock for the retry.
  static constexpr std::chrono::milliseconds kRetryPoll{100};
  // How long the writer lets lines gather once one arrives, and how much it lets gather at most.
  // This groups writes only; it is no timer of the service, so it waits on the steady clock itself.
  static constexpr std::chrono::milliseconds kGatherTime{50};
  static constexpr std::size_t kGatherBytes = 256 * 1024;

  const TLogOptions fOptions;
  TClock& fClock;
  const fs::path fFolder;
  const fs::path fPath;

  mutable TMutex fLock;
  TCondition fWake;
  TCondition fDrained;
  std::vector<TLogEntry> fPending GUARDED_BY(fLock);
  std::size_t fPendingBytes GUARDED_BY(fLock) = 0;
  std::uint64_t fPosted GUARDED_BY(fLock) = 0;
  std::uint64_t fWritten GUARDED_BY(fLock) = 0;
  std::uint64_t fDropped GUARDED_BY(fLock) = 0;
  std::uint64_t fDroppedTotal GUARDED_BY(fLock) = 0;
  bool fSleeping GUARDED_BY(fLock) = false;   // the writer waits for a first line
  bool fGathering GUARDED_BY(fLock) = false;  // the writer lets lines gather (kGatherTime)
  bool fFlushWanted GUARDED_BY(fLock) = false;
  bool fStop GUARDED_BY(fLock) = false;

  // The file, on the writer thread only (its failure streak also read by it under fLock).
  TLogFileWriter fFile;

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
