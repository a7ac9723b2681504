// TSnowflakeAlgorithm: identifiers for the commands the service queues itself, as decimal text of
// (milliseconds since 2020-01-01 08:00 local) << 22 | machine << 12 | sequence. The time of the last
// identifier is kept in Snowflake.ini across runs so that a new run never repeats an old identifier;
// while the clock is behind that time, a random form "<32 hex digits>_<machine>" is issued instead.
// GetSnowflakeID may be called from any thread (calls are serialised).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"

namespace vantrel {

class TAlgorithm {
 public:
  virtual ~TAlgorithm() = default;
};

class TSnowflakeAlgorithm final : public TAlgorithm {
 public:
  static constexpr int kMaxSequence = 4095;

  // `stateFile` is Snowflake.ini (empty: the one in AppPath).
  TSnowflakeAlgorithm(std::int32_t machineId, bool needWriteFile, std::filesystem::path stateFile = {},
                      TClock& clock = SystemClock());
  // Records the time of the last identifier in the state file (errors are swallowed).
  ~TSnowflakeAlgorithm() override;
  TSnowflakeAlgorithm(const TSnowflakeAlgorithm&) = delete;
  TSnowflakeAlgorithm& operator=(const TSnowflakeAlgorithm&) = delete;

  std::string GetSnowflakeID();

  // The epoch as local milliseconds (2020-01-01 08:00:00.000 on the local clock).
  static std::int64_t EpochLocalMs();

 private:
  std::int64_t MsSinceEpoch(std::int64_t localMs) const;
  std::string RandomId() const;
  void WriteRecordTime() const;

  std::mutex FCS;
  TClock& fClock;
  const std::filesystem::path fStateFile;
  std::int64_t FRecordTime;  // local milliseconds of the last identifier issued (or read at start)
  std::int64_t FNowTime = 0;
  std::int64_t FLastTime;
  const std::int32_t FMachineID;
  std::int32_t FCount = 0;
  const bool FNeedWriteFile;
};

}  // namespace vantrel
