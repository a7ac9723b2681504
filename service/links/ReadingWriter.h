// TReadingWriter: stores the meters' data-set readings in t_b_device on a thread of its own, so that
// a receive thread never waits for the database. Readings wait in a bounded queue and are written in
// batches, one transaction per batch; a failed batch is tried again after a pause. Past the bound a
// reading is not queued: it is counted, and the count is logged (SYS.log) at the first refusal of a
// streak, at most once per second while the streak lasts, and when it ends. At stop the writer gets
// a bounded time to write what waits and logs how many readings it could not store.
//
// Threads: Enqueue and Counts from any thread (the receive threads, through
// TDevices::UpdateCollectData); SetLimits, Stop and the destructor by the owner (main). The
// writer's thread is the only one that runs SQL here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/Mutex.h"

namespace vantrel {

class TSQLConnPool;
class THSLog;

struct TReadingWriterOptions {
  std::size_t queueMax = 100000;                  // readings waiting (in the queue or being written)
  std::chrono::seconds stopWait{10};              // what Stop may spend writing the readings waiting
  std::size_t batchMax = 1000;                    // readings per transaction
  std::chrono::milliseconds retryPause{1000};     // after a failed batch; doubles while failures go on
  // Once a reading arrives, how long the writer lets more gather before it writes (a busy site then
  // costs one transaction and one wake per gathering, not per reading). Real time: it only groups
  // writes. A full batch or a stop ends it early.
  std::chrono::milliseconds gather{50};
  std::chrono::milliseconds retryPauseMax{8000};  // the longest pause between two tries
  std::chrono::milliseconds reportEvery{1000};    // refusals are logged at most this often in a streak
  THSLog* log = nullptr;                          // null: SYS.log
};

class TReadingWriter {
 public:
  struct TCounts {
    std::uint64_t queued = 0;         // readings Enqueue accepted (coalesced ones included)
    std::uint64_t coalesced = 0;      // readings that replaced an older waiting one of the same meter
    std::uint64_t stored = 0;         // readings written in a committed batch
    std::uint64_t batches = 0;        // committed batches
    std::uint64_t refused = 0;        // readings not queued: the queue was full, or the writer had ended
    std::uint64_t unstored = 0;       // readings still waiting when the writer ended
    std::uint64_t failedBatches = 0;  // batches the database refused (each tried again)
    std::size_t waiting = 0;          // readings in the queue or being written now
    std::uint64_t lastBatchMicros = 0;  // how long the last committed batch took
  };

  // Starts the writer's thread.
  TReadingWriter(TSQLConnPool& pool, TClock& clock, TReadingWriterOptions options = {});
  // Stop().
  ~TReadingWriter();
  TReadingWriter(const TReadingWriter&) = delete;
  TReadingWriter& operator=(const TReadingWriter&) = delete;

  // The queue bound and the stop wait (from the run parameters, once they are read).
  void SetLimits(std::size_t queueMax, std::chrono::seconds stopWait);

  // Queues one reading of meter `sn`. A reading of a meter that already has one waiting replaces
  // it when it is not older (only the newest reading of a meter is kept in t_b_device, so the
  // older one would be overwritten anyway). False when the reading is not queued: the queue holds
  // queueMax readings, or the writer has ended; it is then counted and logged as not stored.
  bool Enqueue(const std::string& sn, TDateTime time, const std::string& json);

  // Lets the writer store what waits for at most stopWait (measured on the clock; a statement
  // under way may add its own time-out), ends its thread and logs what was stored and what was
  // not (an error line when a reading was left unstored or refused, else a debug line). Readings
  // queued meanwhile are written too, as time allows. Idempotent.
  void Stop();

  TCounts Counts() const;
  // Waits, at most `limit` of real time, until no reading waits or is being written (or the writer
  // has ended). True when that is so. For tests and benchmarks.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  struct TPending {
    TDateTime time = 0;
    std::string json;
  };
  struct TReading {
    std::string sn;
    TPending value;
  };

  void Execute();
  // Waits for readings (and lets more gather), then takes a batch; none when the writer is to end:
  // stopping with nothing left, or the stop wait over.
  std::optional<std::vector<TReading>> NextBatch();
  // Writes the batch and counts it; a failed one goes back to the queue. Logs the first failure of
  // a streak (`failures`: the failed batches before this one) and the recovery. True when written.
  bool StoreBatch(std::vector<TReading> batch, std::uint64_t failures);
  // The wait after a failed batch, before the next try.
  void PauseBeforeRetry(std::chrono::milliseconds pause);
  // Drops what still waits, marks the writer ended and logs what was and was not stored.
  void End();
  std::vector<TReading> TakeBatch() REQUIRES(fLock);
  void PutBack(std::vector<TReading> batch) REQUIRES(fLock);
  bool Write(const std::vector<TReading>& batch);
  void Log(int level, std::string text) const;

  TSQLConnPool& fPool;
  TReadingWriterOptions fOptions;  // as given, read-only after construction; SetLimits changes the
                                   // copies of queueMax and stopWait below
  TClock& fClock;

  mutable TMutex fLock;      // guards the members below; a leaf
  TCondition fWake;          // a reading was queued, or Stop was called
  mutable TCondition fIdle;  // a batch ended, or the writer ended
  std::size_t fQueueMax GUARDED_BY(fLock);
  std::chrono::seconds fStopWait GUARDED_BY(fLock);
  // The newest waiting reading of each meter, and those meters, oldest first.
  std::unordered_map<std::string, TPending> fPending GUARDED_BY(fLock);
  std::deque<std::string> fOrder GUARDED_BY(fLock);
  std::size_t fInFlight GUARDED_BY(fLock) = 0;  // readings of the batch being written
  bool fStopping GUARDED_BY(fLock) = false;
  bool fEnded GUARDED_BY(fLock) = false;
  bool fIdleWait GUARDED_BY(fLock) = false;   // the writer waits for a first reading
  bool fGathering GUARDED_BY(fLock) = false;  // the writer lets readings gather
  TClock::SteadyTime fDeadline GUARDED_BY(fLock){};
  std::uint64_t fStreak GUARDED_BY(fLock) = 0;  // refusals since the last accepted reading
  TClock::SteadyTime fLastReport GUARDED_BY(fLock){};
  TCounts fCounts GUARDED_BY(fLock);

  std::stop_source fStopSource;  // requested by Stop: ends a pause between two tries
  std::thread fThread;           // joined by Stop
};

}  // namespace vantrel
