// TLogFolderBudget: the size budget and the age clean-up of one log folder, shared by every log
// writing into it. Each log tells it which files it is writing (and which rolled files are being
// compressed); after each roll and each compression the log asks it to enforce the budget, which
// removes the oldest rolled files (compressed or not) until the folder fits, never a file in use.
// The age clean-up runs once per local day of the clock, the first time a log asks after the day
// changed. Every member may be called from any thread (log writers, compression jobs, main).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <functional>

#include "service/core/DateTime.h"

#include "service/core/Clock.h"
#include "service/core/LogFile.h"
#include "service/core/Mutex.h"

namespace vantrel {

class TLogFolderBudget {
 public:
  static constexpr double kDefaultKeepDays = 15.0;

  // `maxBytes` 0: no size budget. The age clean-up's first run is on the day after construction
  // (the service cleans the folder itself at start-up).
  TLogFolderBudget(std::filesystem::path folder, std::uint64_t maxBytes, TClock& clock);
  TLogFolderBudget(const TLogFolderBudget&) = delete;
  TLogFolderBudget& operator=(const TLogFolderBudget&) = delete;

  const std::filesystem::path& Folder() const { return fFolder; }
  void SetMaxBytes(std::uint64_t maxBytes) noexcept { fMaxBytes.store(maxBytes); }
  std::uint64_t MaxBytes() const noexcept { return fMaxBytes.load(); }
  // The log that gets one line per removal round (SYS.log); null: none. Clear it before that log goes.
  void SetReportLog(THSLog* log);

  // A file that must not be removed (being written, or being compressed) and its release. Calls
  // nest: a file held twice stays held until released twice.
  void Hold(const std::filesystem::path& file);
  void Release(const std::filesystem::path& file);
  bool Held(const std::filesystem::path& file) const;

  // Removes the oldest rolled log files until the folder's regular files fit the budget. Returns
  // how many were removed. Never throws.
  int Enforce() noexcept;
  // Removes files older than the keep period (not the held ones) when the local day of the clock
  // differs from the day of the last run. Returns how many were found. Never throws.
  int DailyCleanup() noexcept;
  // One line to the report log (when set and not `skip`, the log that has said it in its own file);
  // whether it was posted. Never throws.
  bool Report(std::string text, TQLogLevel level = TQLogLevel::llMessage, const THSLog* skip = nullptr) noexcept;

 private:
  std::int64_t DayOf(TClock::WallTime t) const;

  const std::filesystem::path fFolder;
  TClock& fClock;
  std::atomic<std::uint64_t> fMaxBytes;
  std::atomic<std::int64_t> fLastCleanupDay;
  mutable TMutex fLock;  // guards fHeld and fReport; held during a removal round
  std::map<std::string, int> fHeld GUARDED_BY(fLock);
  THSLog* fReport GUARDED_BY(fLock) = nullptr;
  // One removal round at a time; taken before fLock, never under it.
  TMutex fRoundLock ACQUIRED_BEFORE(fLock);
};

// Whether `name` is the name a log gives a rolled file: stem_yyyymmddhhnnsszzz[_n].ext[.gz].
bool IsRolledLogName(const std::string& name);

// The logs the service writes into its log folder (SYS.log, GATAWAY.log, ...), by stem.
inline constexpr std::string_view kServiceLogStems[] = {"SYS", "GATAWAY", "DEVICE", "WS", "Business"};

// Whether `name` is a file the service's logs write: STEM.log, a rolled STEM_<stamp>[_n].log[.gz], or
// the alternative STEM_<pid>_<n>.log taken while another process holds the file (and its rolls), for
// a stem of kServiceLogStems. The age clean-up removes only such files: the folder may hold others'.
bool IsServiceLogName(std::string_view name);

// The age clean-up of a log folder: removes the service's log files (IsServiceLogName) created
// before `limit`, except those `held` says are in use. Returns how many were found.
int RemoveOldLogFiles(const std::filesystem::path& folder, TDateTime limit,
                      const std::function<bool(const std::filesystem::path&)>& held = {});

}  // namespace vantrel
