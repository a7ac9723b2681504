/*
 * Moves meter readings from the calling threads to batched database writes made by one background
 * thread. Enqueue files a reading under its meter in fPending and the meter's turn in fOrder.
 * Execute then loops: NextBatch takes readings out, StoreBatch writes them without holding fLock,
 * and a failed batch returns to the head of the queue before a growing pause. Both containers
 * change together under fLock, so each waiting meter has one entry in each. Stop sets a deadline,
 * wakes the thread and joins it; End drops and counts what is left.
 */
#include "service/links/ReadingWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/ThreadSignalStack.h"
#include "service/links/DeviceTable.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel {

TReadingWriter::TReadingWriter(TSQLConnPool& pool, TClock& clock, TReadingWriterOptions options)
    : fPool(pool),
      fOptions(std::move(options)),
      fClock(clock),
      fQueueMax(fOptions.queueMax),
      fStopWait(fOptions.stopWait) {
  // With 0, TakeBatch would return empty batches while readings wait, and Execute would spin
  // without writing any.
  fOptions.batchMax = std::max<std::size_t>(fOptions.batchMax, 1);
  // Started in the body, once every other member is initialized, because Execute uses them at
  // once.
  fThread = std::thread([this] {
    const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
    GuardThread("TReadingWriter.Execute", [this] { Execute(); });
  });
}

TReadingWriter::~TReadingWriter() {
  Stop();
}

// Lowering the bound drops nothing: new meters are refused until the queue drains below it. A stop
// wait set after Stop has begun has no effect, as fDeadline is already fixed.
void TReadingWriter::SetLimits(std::size_t queueMax, std::chrono::seconds stopWait) {
  TLockGuard lock(fLock);
  fQueueMax = queueMax;
  fStopWait = stopWait;
}

void TReadingWriter::Log(int level, std::string text) const {
  WriteLog(fOptions.log != nullptr ? fOptions.log : GLogSys, static_cast<TQLogLevel>(level), std::move(text));
}

bool TReadingWriter::Enqueue(const std::string& sn, TDateTime time, const std::string& json) {
  std::string line;
  bool queued = false;
  bool wake = false;
  {
    TLockGuard lock(fLock);
    // A meter whose reading is being written is no longer in fPending, so its next reading takes a
    // new place. One that is waiting can be replaced even when the queue is full, and keeps its
    // turn.
    const auto it = fPending.find(sn);
    if (!fEnded && it != fPending.end()) {
      // Only the newest reading of a meter is kept in its row: a waiting older one is replaced.
      if (time >= it->second.time) it->second = {time, json};
      ++fCounts.coalesced;
      queued = true;
    } else if (!fEnded && fPending.size() + fInFlight < fQueueMax) {
      fPending.emplace(sn, TPending{time, json});
      fOrder.push_back(sn);
      queued = true;
    }
    if (queued) {
      ++fCounts.queued;
      // While a batch is being written neither flag is set and no signal is needed: NextBatch
      // checks fOrder before it sleeps.
      wake = fIdleWait || (fGathering && fOrder.size() >= fOptions.batchMax);
      if (fStreak > 0) {
        line =
            fmt::format("[读数写入]队列恢复 - 本轮未保存[{}]条 - 累计未保存[{}]条", fStreak, fCounts.refused);
        fStreak = 0;
      }
    } else {
      ++fCounts.refused;
      const auto now = fClock.Steady();
      // The increment runs on every refusal, so the next line logged also counts the refusals that
      // were not logged themselves.
      if (++fStreak == 1 || now - fLastReport >= fOptions.reportEvery) {
        line =
            fEnded
                ? fmt::format(
                      "[读数写入]已停止 - 读数未保存 - 编号[{}] - 本轮未保存[{}]条 - 累计未保存[{}]条", sn,
                      fStreak, fCounts.refused)
                : fmt::format(
                      "[读数写入]队列已满[{}] - 读数未保存 - 编号[{}] - 本轮未保存[{}]条 - 累计未保存[{}]条",
                      fQueueMax, sn, fStreak, fCounts.refused);
        fLastReport = now;
      }
    }
  }
  if (wake) fWake.NotifyOne();
  // Logged after fLock is released, so slow log output does not hold up other callers.
  if (!line.empty()) Log(queued ? 6 : 3, std::move(line));
  return queued;
}

void TReadingWriter::Stop() {
  {
    TLockGuard lock(fLock);
    if (!fStopping) {
      fStopping = true;
      // Set by the first call only; a second Stop, such as the destructor's, does not extend the
      // time.
      fDeadline = fClock.Steady() + fStopWait;
    }
  }
  fStopSource.request_stop();  // ends a pause between two tries
  fWake.NotifyAll();
  if (fThread.joinable()) fThread.join();
}

TReadingWriter::TCounts TReadingWriter::Counts() const {
  TLockGuard lock(fLock);
  TCounts counts = fCounts;
  counts.waiting = fPending.size() + fInFlight;
  return counts;
}

bool TReadingWriter::WaitIdle(std::chrono::milliseconds limit) const {
  TLockGuard lock(fLock);
  return fIdle.WaitFor(fLock, limit,
                       [this]() REQUIRES(fLock) { return fEnded || (fPending.empty() && fInFlight == 0); });
}

std::vector<TReadingWriter::TReading> TReadingWriter::TakeBatch() {
  std::vector<TReading> batch;
  batch.reserve(std::min(fOrder.size(), fOptions.batchMax));
  while (!fOrder.empty() && batch.size() < fOptions.batchMax) {
    // Taking the whole node out lets the key and the JSON text be moved instead of copied.
    auto node = fPending.extract(fOrder.front());
    fOrder.pop_front();
    if (node.empty()) continue;
    batch.push_back({std::move(node.key()), std::move(node.mapped())});
  }
  // Readings being written still count against the bound: with queueMax 100000, 99000 waiting and
  // 1000 in flight, a new meter is refused.
  fInFlight = batch.size();
  return batch;
}

void TReadingWriter::PutBack(std::vector<TReading> batch) {
  // Back at the head, in their order. A meter with a newer reading queued meanwhile keeps that one.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    // Walking backwards keeps the order: A, B, C are pushed as C, B, A and end as A, B, C.
    // try_emplace leaves an existing entry untouched.
    const auto [pos, inserted] = fPending.try_emplace(it->sn, std::move(it->value));
    if (!inserted) {
      ++fCounts.coalesced;
      continue;
    }
    fOrder.push_front(it->sn);
  }
}

bool TReadingWriter::Write(const std::vector<TReading>& batch) {
  try {
    std::vector<TSqlParams> rows;
    rows.reserve(batch.size());
    for (const TReading& r : batch) {
      rows.push_back({FormatDateTime(DecodeDateTime(r.value.time)), r.value.json, r.sn});
    }
    // The pool logs a failed statement itself (SQLConnPool.log).
    return fPool.SQLExecBatch(DeviceTableSql(fPool.Kind()).UpdateCollect, rows, false);
  } catch (const std::exception& e) {
    // An exception counts as a failed batch, so StoreBatch still clears fInFlight and puts the
    // readings back.
    Log(3, fmt::format("[读数写入]异常 - {}", e.what()));
    return false;
  }
}

std::optional<std::vector<TReadingWriter::TReading>> TReadingWriter::NextBatch() {
  TLockGuard lock(fLock);
  fIdleWait = true;
  fWake.Wait(fLock, [this]() REQUIRES(fLock) { return !fOrder.empty() || fStopping; });
  fIdleWait = false;
  if (!fStopping && fOrder.size() < fOptions.batchMax && fOptions.gather.count() > 0) {
    fGathering = true;
    fWake.WaitFor(fLock, fOptions.gather,
                  [this]() REQUIRES(fLock) { return fStopping || fOrder.size() >= fOptions.batchMax; });
    fGathering = false;
  }
  if (fOrder.empty()) return std::nullopt;                             // stopping, and everything is written
  // Checked only between batches, so a write that has begun is not interrupted by the deadline.
  if (fStopping && fClock.Steady() >= fDeadline) return std::nullopt;  // the stop wait is over
  return TakeBatch();
}

bool TReadingWriter::StoreBatch(std::vector<TReading> batch, std::uint64_t failures) {
  const std::size_t count = batch.size();
  const auto writeStarted = fClock.Steady();
  const bool written = Write(batch);
  const auto writeTook = std::chrono::duration_cast<std::chrono::microseconds>(fClock.Steady() - writeStarted);
  std::string line;
  {
    TLockGuard lock(fLock);
    // Cleared under the same lock that puts a failed batch back, so Enqueue and WaitIdle never see
    // those readings missing from both counts.
    fInFlight = 0;
    if (written) {
      fCounts.stored += count;
      ++fCounts.batches;
      fCounts.lastBatchMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(writeTook.count(), 0));
      if (failures > 0) line = fmt::format("[读数写入]写入恢复 - 此前失败[{}]次", failures);
    } else {
      ++fCounts.failedBatches;
      PutBack(std::move(batch));
      if (failures == 0) {
        line = fmt::format("[读数写入]写入失败 - 等待写入[{}]条 - 稍后重试", fPending.size());
      }
    }
  }
  fIdle.NotifyAll();
  if (!line.empty()) Log(written ? 6 : 3, std::move(line));
  return written;
}

void TReadingWriter::PauseBeforeRetry(std::chrono::milliseconds pause) {
  // Stop ends this wait at once; while stopping, the wait is no longer than what is left of the
  // stop wait (and not cut short, so a database that fails at once is not hammered).
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(pause);
  std::stop_token stop;
  {
    TLockGuard lock(fLock);
    if (fStopping) {
      // With 3 s left and a pause of 8 s this waits 3 s; past the deadline it waits 0.
      wait = std::clamp<std::chrono::nanoseconds>(fDeadline - fClock.Steady(), {}, wait);
    } else {
      stop = fStopSource.get_token();
    }
  }
  fClock.SleepFor(wait, stop);
}

void TReadingWriter::End() {
  std::uint64_t unstored = 0;
  TCounts counts;
  {
    TLockGuard lock(fLock);
    unstored = fPending.size();
    fCounts.unstored = unstored;
    fPending.clear();
    fOrder.clear();
    // Set together with the clearing, so a later Enqueue is refused rather than left in a queue
    // nobody reads.
    fEnded = true;
    counts = fCounts;
  }
  fIdle.NotifyAll();
  // A stop that leaves nothing behind is only worth a debug line; one that does is an error.
  const bool clean = unstored == 0 && counts.refused == 0;
  Log(clean ? 7 : 3, fmt::format("[读数写入]停止 - 已保存[{}]条 - 未保存[{}]条 - 队列满未保存[{}]条",
                                 counts.stored, unstored, counts.refused));
}

void TReadingWriter::Execute() {
  std::uint64_t failures = 0;  // failed batches in a row
  std::chrono::milliseconds pause = fOptions.retryPause;
  while (auto batch = NextBatch()) {
    if (StoreBatch(std::move(*batch), failures)) {
      failures = 0;
      pause = fOptions.retryPause;
      continue;
    }
    ++failures;
    PauseBeforeRetry(pause);
    // With the default options the pauses run 1, 2, 4, 8, 8 s until a batch succeeds.
    pause = std::min(pause * 2, fOptions.retryPauseMax);
  }
  End();
}

}  // namespace vantrel
