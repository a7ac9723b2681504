#include "service/core/LogFileWriter.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "service/core/DebugOutput.h"
#include "service/core/Gzip.h"
#include "service/core/LogFolderBudget.h"
#include "service/core/Utf16.h"
#include "service/core/Utf8Path.h"
#include "service/core/os/DebugChannel.h"
#include "service/core/os/SystemInfo.h"

namespace vantrel {

namespace fs = std::filesystem;

TLogFileWriter::TLogFileWriter(const THSLog& owner, const TLogOptions& options, TClock& clock, fs::path folder,
                               fs::path path, std::shared_ptr<TLogFolderBudget> budget)
    : fOwner(owner),
      fOptions(options),
      fClock(clock),
      fFolder(std::move(folder)),
      fPath(std::move(path)),
      fBudget(std::move(budget)) {}

void TLogFileWriter::BeginBatch(bool entries) {
  if (fBudget && entries) fBudget->DailyCleanup();
  fOpenFailedInBatch = false;
}

void TLogFileWriter::EndBatch() {
  // A streak of failures is tried again at every batch, and on its own once the retry is due.
  if (fFailing && !fFile.IsOpen() && !fOpenFailedInBatch && !OpenFile()) fOpenFailedInBatch = true;
  WriteBuffer();
}

// Local time of a wall time, with the time-zone lookup done once per second.
TLocalTime TLogFileWriter::LocalOf(TClock::WallTime t) {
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

void TLogFileWriter::WriteEntry(const TLogEntry& entry) {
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
void TLogFileWriter::AppendLine(std::string& out, const TLogEntry& entry, const TLocalTime& local) {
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
void TLogFileWriter::WriteBuffer() {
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

void TLogFileWriter::ClearBuffer() {
  fBuffer.clear();
  fBufferLines = 0;
}

// What goes before the buffer: the byte-order mark of an empty file; after a write cut short, the
// end of that line (a NUL byte first when the file holds an odd number of bytes, so the text
// after it stays UTF-16); after a streak of failures, the line saying what it lost.
std::string TLogFileWriter::Prefix() {
  std::string out;
  if (fFile.Size() == 0) out.append("\xFF\xFE", 2);
  if (fCutShort) {
    if (fFile.Size() % 2 != 0) out.push_back('\0');
    AppendUtf16LE(out, "\r\n");
  }
  if (fFailing) {
    const TClock::WallTime now = fClock.Now();
    AppendLine(out,
               TLogEntry{now, os::CurrentThreadId(), TQLogLevel::llWarning,
                      fmt::format("[LOG]写入失败 - 丢失 {} 行 ({} lines lost), {} 字节 - {}", fStreakLines,
                                  fStreakLines, fStreakBytes, fStreakReason)},
               LocalOf(now));
  }
  return out;
}

bool TLogFileWriter::WriteFile(const std::string& data) {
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

bool TLogFileWriter::RetryDue() const { return fFailing && fClock.Steady() >= fRetryDue; }

void TLogFileWriter::Lose(std::uint64_t lines, std::uint64_t bytes) {
  if (lines == 0 && bytes == 0) return;
  fLostLines.fetch_add(lines, std::memory_order_relaxed);
  fLostBytes.fetch_add(bytes, std::memory_order_relaxed);
  fStreakLines += lines;
  fStreakBytes += bytes;
}

// A write or an opening failed: the first failure of a streak is said; each one puts the retry off.
void TLogFileWriter::Fail(const fs::path& path, const std::string& reason, bool opening) {
  fRetryDue = fClock.Steady() + fOptions.retryPeriod;
  if (fFailing) return;
  fFailing = true;
  fFailingNow.store(true, std::memory_order_relaxed);
  fStreakReason = reason;
  Say(fmt::format("[LOG]{} - \"{}\" - {}", opening ? "无法创建指定的日志文件" : "写入日志文件失败", Utf8OfPath(path),
                  reason),
      TQLogLevel::llError);
}

void TLogFileWriter::EndStreak() {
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
void TLogFileWriter::Say(const std::string& line, TQLogLevel level) noexcept {
  try {
    const bool posted = fBudget && fBudget->Report(line, level, &fOwner);
    if (!posted || !DebugOutputEnabled()) os::WriteDebugChannel(line);
  } catch (...) {
    // nothing more can be said
  }
}

bool TLogFileWriter::OpenFile() {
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
void TLogFileWriter::RollFile() {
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

void TLogFileWriter::CloseFile() {
  WriteBuffer();
  const bool wasOpen = fFile.IsOpen();
  fFile.Close();
  if (fBudget && wasOpen) fBudget->Release(fActivePath);
}

// A compression that failed or threw (out of memory): one line in the folder's report log (SYS.log),
// else on standard error. On the job's thread.
void TLogFileWriter::ReportJobFailure(const std::string& what) noexcept {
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
void TLogFileWriter::ReportError(const fs::path& path, const std::string& reason) {
  if (fErrorReported) return;
  fErrorReported = true;
  Say(fmt::format("[LOG]无法重命名日志文件 - \"{}\" - {}", Utf8OfPath(path), reason), TQLogLevel::llError);
}

}  // namespace vantrel
