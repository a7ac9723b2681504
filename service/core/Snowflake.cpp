#include "service/core/Snowflake.h"

#include <fmt/format.h>

#include <random>

#include "service/core/AppPath.h"
#include "service/core/IniFile.h"

namespace vantrel {

namespace {

constexpr const char* kSection = "param";
constexpr const char* kKey = "recordtime";

std::int64_t LocalNowMs(const TClock& clock) { return LocalMilliseconds(ToLocalTime(clock.Now())); }

}  // namespace

std::int64_t TSnowflakeAlgorithm::EpochLocalMs() {
  return LocalMilliseconds(TLocalTime{2020, 1, 1, 8, 0, 0, 0});
}

TSnowflakeAlgorithm::TSnowflakeAlgorithm(std::int32_t machineId, bool needWriteFile, std::filesystem::path stateFile,
                                         TClock& clock)
    : fClock(clock),
      fStateFile(stateFile.empty() ? TAppPara::HomePath() / "Snowflake.ini"
                                   : std::move(stateFile)),
      FRecordTime(LocalNowMs(clock)),
      FMachineID(machineId),
      FNeedWriteFile(needWriteFile) {
  try {
    const TIniFile ini(fStateFile);
    if (const auto recorded = ParseLocalTime(ini.ReadString(kSection, kKey, ""))) {
      FRecordTime = LocalMilliseconds(*recorded);
    }
  } catch (const std::exception&) {
    // an unreadable state file means "now", like a missing one
  }
  FLastTime = MsSinceEpoch(FRecordTime);
}

TSnowflakeAlgorithm::~TSnowflakeAlgorithm() {
  TLockGuard lock(FCS);
  WriteRecordTime();
}

std::int64_t TSnowflakeAlgorithm::MsSinceEpoch(std::int64_t localMs) const {
  // Signed: a clock set before the epoch (a machine that starts at 1970) must not read as a time
  // decades ahead, which would be recorded and hold every later identifier to the random form.
  return localMs - EpochLocalMs();
}

void TSnowflakeAlgorithm::WriteRecordTime() const {
  // Milliseconds are kept, so that a quick restart cannot reissue the last second's identifiers.
  TIniFile::WriteString(fStateFile, kSection, kKey, FormatDateTimeMs(LocalTimeFromMilliseconds(FRecordTime)));
}

std::string TSnowflakeAlgorithm::RandomId() const {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> dist;
  std::uint64_t hi = dist(engine);
  std::uint64_t lo = dist(engine);
  // Version 4 / variant 1 bits, as a GUID carries them.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // The two masks make the 13th hex digit 4 and the 17th one of 8, 9, a or b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:016x}{:016x}_{}", hi, lo, FMachineID);
}

std::string TSnowflakeAlgorithm::GetSnowflakeID() {
  TLockGuard lock(FCS);
  std::int64_t nowLocal = LocalNowMs(fClock);
  FNowTime = MsSinceEpoch(nowLocal);
  if (FNowTime < FLastTime || !Representable(FNowTime)) return RandomId();

  FRecordTime = nowLocal;
  if (FNeedWriteFile) WriteRecordTime();

  if (FNowTime != FLastTime) {
    FCount = 0;
    FLastTime = FNowTime;
  } else if (FCount > kMaxSequence) {
    // All 4096 numbers of this millisecond are used: wait for the next one.
    while (FNowTime <= FLastTime) {
      fClock.SleepFor(std::chrono::microseconds{50});
      nowLocal = LocalNowMs(fClock);
      FNowTime = MsSinceEpoch(nowLocal);
    }
    // The last millisecond of the time field is used up: nothing after it fits.
    if (!Representable(FNowTime)) return RandomId();
    FRecordTime = nowLocal;
    FLastTime = FNowTime;
    FCount = 0;
  }
  const std::int64_t id = (FNowTime << 22) | (static_cast<std::int64_t>(FMachineID & 0x3FF) << 12) | FCount;
  ++FCount;
  return std::to_string(id);
}

}  // namespace vantrel
