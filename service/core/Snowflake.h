// TSnowflakeAlgorithm: identifiers for the commands the service queues itself, as decimal text of
// (milliseconds since 2020-01-01 08:00 local) << 22 | machine << 12 | sequence. The time of the last
// identifier is kept in Snowflake.ini across runs so that a new run never repeats an old identifier;
// while the clock is behind that time, a random form "<32 hex digits>_<machine>" is issued instead.
// The number stays positive, so its text is never longer than 19 characters (the service's own
// identifiers are told from the platform's by that length): a clock before the epoch, or past the
// last millisecond the time field holds (kMaxTimeMs: 2089-09-06 23:47:35.551 local), gives the
// random form too, never a negative or wrapped number.
// GetSnowflakeID may be called from any thread (calls are serialised).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/Mutex.h"

namespace vantrel {

class TAlgorithm {
 public:
  virtual ~TAlgorithm() = default;
};

class TSnowflakeAlgorithm final : public TAlgorithm {
 public:
  static constexpr int kMaxSequence = 4095;
  // The most milliseconds after the epoch whose identifiers stay positive: 41 bits, the sign bit
  // above them left clear.
  static constexpr std::int64_t kMaxTimeMs = (std::int64_t{1} << 41) - 1;

  // `stateFile` is Snowflake.ini (empty: the one in AppPath).
  TSnowflakeAlgorithm(std::int32_t machineId, bool needWriteFile, std::filesystem::path stateFile,
                      TClock& clock);
  // Records the time of the last identifier in the state file (errors are swallowed).
  ~TSnowflakeAlgorithm() override;
  TSnowflakeAlgorithm(const TSnowflakeAlgorithm&) = delete;
  TSnowflakeAlgorithm& operator=(const TSnowflakeAlgorithm&) = delete;

  std::string GetSnowflakeID();

  // The epoch as local milliseconds (2020-01-01 08:00:00.000 on the local clock).
  static std::int64_t EpochLocalMs();
  // The last local millisecond an identifier can carry: EpochLocalMs() + kMaxTimeMs.
  static std::int64_t LastLocalMs() { return EpochLocalMs() + kMaxTimeMs; }

 private:
  // Negative before the epoch.
  std::int64_t MsSinceEpoch(std::int64_t localMs) const;
  static bool Representable(std::int64_t msSinceEpoch) {
    return msSinceEpoch >= 0 && msSinceEpoch <= kMaxTimeMs;
  }
  std::string RandomId() const;
  void WriteRecordTime() const REQUIRES(FCS);

  TMutex FCS;  // guards the times and the count below
  TClock& fClock;
  const std::filesystem::path fStateFile;
  // Local milliseconds of the last identifier issued (or read at start).
  std::int64_t FRecordTime GUARDED_BY(FCS);
  std::int64_t FNowTime GUARDED_BY(FCS) = 0;
  std::int64_t FLastTime GUARDED_BY(FCS);
  const std::int32_t FMachineID;
  std::int32_t FCount GUARDED_BY(FCS) = 0;
  const bool FNeedWriteFile;
};

}  // namespace vantrel
