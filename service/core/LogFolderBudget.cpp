/*
 * Keeps a log folder within a byte limit and clears out expired logs, using file names to tell
 * which files may go at all. Writers register the names they are using through Hold, and both
 * removal paths ask Held before deleting. Enforce scans the folder and removes by last write time,
 * while DailyCleanup hands a time limit and the same hold check to RemoveOldLogFiles. Held and
 * Report take fLock briefly themselves, so a removal round keeps only fRoundLock across its file
 * work.
 */
#include "service/core/LogFolderBudget.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/LogFile.h"
#include "service/core/OldFileCleanup.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampDigits = 17;  // yyyymmddhhnnsszzz
constexpr std::size_t kNamesInReport = 10;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when `base` ends with "_" and exactly `digits` digits (any count when digits is 0).
bool EndsWithNumber(std::string_view base, std::size_t digits, std::string_view& rest) {
  const auto underscore = base.rfind('_');
  if (underscore == std::string_view::npos) return false;
  const std::string_view number = base.substr(underscore + 1);
  if (!AllDigits(number) || (digits != 0 && number.size() != digits)) return false;
  rest = base.substr(0, underscore);
  return true;
}

}  // namespace

bool IsRolledLogName(const std::string& name) {
  std::string_view n(name);
  if (n.ends_with(".gz")) n.remove_suffix(3);
  const auto dot = n.rfind('.');
  std::string_view base = dot == std::string_view::npos ? n : n.substr(0, dot);
  std::string_view rest;
  // SYS_20240131235959123.log.gz is cut to SYS_20240131235959123, whose last group has 17 digits,
  // leaving SYS. Any stem passes as long as it is not empty.
  if (EndsWithNumber(base, kStampDigits, rest)) return !rest.empty();
  // stem_stamp_n: a second roll within the same millisecond.
  std::string_view stamped;
  // An alternative name such as SYS_4321_1.log fails here, since 4321 is not 17 digits long, so
  // Enforce does not take it for a rolled file.
  return EndsWithNumber(base, 0, stamped) && EndsWithNumber(stamped, kStampDigits, rest) && !rest.empty();
}

bool IsServiceLogName(std::string_view name) {
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.ends_with(".log")) return false;
  name.remove_suffix(4);
  for (const std::string_view stem : kServiceLogStems) {
    if (!name.starts_with(stem)) continue;
    std::string_view rest = name.substr(stem.size());
    // Nothing more, or one or more "_digits" groups.
    bool ok = true;
    while (ok && !rest.empty()) {
      if (rest.front() != '_') {
        ok = false;
        break;
      }
      rest.remove_prefix(1);
      const std::size_t digits = std::min(rest.find('_'), rest.size());
      // Without a further underscore the group runs to the end. WS_4321_1.log passes with the
      // groups 4321 and 1; SYS_.log fails because an empty group is not a number.
      ok = AllDigits(rest.substr(0, digits));
      rest.remove_prefix(digits);
    }
    if (ok) return true;
  }
  return false;
}

int RemoveOldLogFiles(const fs::path& folder, TDateTime limit, const std::function<bool(const fs::path&)>& held) {
  return RemoveOldFiles(folder, limit, [&held](const fs::path& path) {
    // True means the file is left alone. An empty `held` is allowed and protects nothing.
    return !IsServiceLogName(Utf8OfPath(path.filename())) || (held && held(path));
  });
}

TLogFolderBudget::TLogFolderBudget(fs::path folder, std::uint64_t maxBytes, TClock& clock)
    : fFolder(std::move(folder)), fClock(clock), fMaxBytes(maxBytes), fLastCleanupDay(DayOf(clock.Now())) {}

std::int64_t TLogFolderBudget::DayOf(TClock::WallTime t) const {
  const std::int64_t ms = LocalMilliseconds(ToLocalTime(t));
  // Rounds down before the epoch too: -1 ms gives day -1, where plain division would give 0 and
  // merge two days.
  return ms >= 0 ? ms / kMsPerDay : (ms - kMsPerDay + 1) / kMsPerDay;
}

void TLogFolderBudget::SetReportLog(THSLog* log) {
  // Waits for a Report in progress, so once this returns no thread is still posting to the
  // previous log.
  TLockGuard lock(fLock);
  fReport = log;
}

void TLogFolderBudget::Hold(const fs::path& file) {
  TLockGuard lock(fLock);
  // Keyed by file name without the folder, so a name can be held before its file exists, as
  // RollFile does ahead of the rename.
  ++fHeld[Utf8OfPath(file.filename())];
}

void TLogFolderBudget::Release(const fs::path& file) {
  TLockGuard lock(fLock);
  const auto it = fHeld.find(Utf8OfPath(file.filename()));
  // The entry must go at zero because Held only tests for presence. Releasing a name that is not
  // held does nothing.
  if (it != fHeld.end() && --it->second <= 0) fHeld.erase(it);
}

bool TLogFolderBudget::Held(const fs::path& file) const {
  TLockGuard lock(fLock);
  return fHeld.contains(Utf8OfPath(file.filename()));
}

bool TLogFolderBudget::Report(std::string text, TQLogLevel level, const THSLog* skip) noexcept {
  try {
    TLockGuard lock(fLock);  // so the report log cannot go while the line is posted
    if (fReport == nullptr || fReport == skip) return false;
    fReport->AddLog(std::move(text), level);
    return true;
  } catch (...) {
    return false;  // a line that cannot be posted is lost, nothing else
  }
}

int TLogFolderBudget::Enforce() noexcept {
  try {
    const std::uint64_t maxBytes = fMaxBytes.load();
    if (maxBytes == 0) return 0;
    // Two rounds at once would count the same excess and each remove files for it.
    TLockGuard round(fRoundLock);
    struct TFile {
      fs::path path;
      std::uint64_t size;
      fs::file_time_type changed;
    };
    std::vector<TFile> rolled;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(fFolder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::uint64_t size = it->file_size(ec);
      if (ec) continue;
      // Every regular file counts towards the limit, but only rolled names can be removed to meet
      // it.
      total += size;
      const std::string name = Utf8OfPath(it->path().filename());
      if (IsRolledLogName(name)) rolled.push_back({it->path(), size, it->last_write_time(ec)});
    }
    if (total <= maxBytes) return 0;
    std::sort(rolled.begin(), rolled.end(), [](const TFile& a, const TFile& b) {
      return a.changed != b.changed ? a.changed < b.changed : a.path.filename() < b.path.filename();
    });
    const std::uint64_t before = total;
    std::vector<std::string> removed;
    for (const TFile& file : rolled) {
      // With a limit of 100, a live file of 40 and rolled files of 30, 30 and 20, removing the
      // oldest brings 120 to 90 and the round stops.
      if (total <= maxBytes) break;
      if (Held(file.path)) continue;
      std::error_code removeError;
      if (!fs::remove(file.path, removeError) || removeError) continue;
      total -= std::min(total, file.size);
      removed.push_back(Utf8OfPath(file.path.filename()));
    }
    std::string names;
    for (std::size_t i = 0; i < removed.size() && i < kNamesInReport; ++i) names += (i == 0 ? "" : ", ") + removed[i];
    if (removed.size() > kNamesInReport) names += fmt::format(" … (+{})", removed.size() - kNamesInReport);
    if (removed.empty()) {
      Report(fmt::format("日志目录超出限额 {} 字节(现 {} 字节) - 没有可删除的旧日志文件", maxBytes, before));
    } else {
      Report(fmt::format("日志目录超出限额 {} 字节 - 删除旧日志文件 {} 个, {} 字节 -> {} 字节: {}", maxBytes,
                         removed.size(), before, total, names));
    }
    return static_cast<int>(removed.size());
  } catch (...) {
    return 0;  // the budget is tried again at the next roll
  }
}

int TLogFolderBudget::DailyCleanup() noexcept {
  try {
    const auto now = fClock.Now();
    const std::int64_t today = DayOf(now);
    std::int64_t last = fLastCleanupDay.load();
    // Of several threads arriving after the day changed, one wins the exchange and cleans. A clock
    // set back to an earlier day also counts as a change.
    if (last == today || !fLastCleanupDay.compare_exchange_strong(last, today)) return 0;
    const int count = RemoveOldLogFiles(fFolder, EncodeDateTime(ToLocalTime(now)) - kDefaultKeepDays,
                                        [this](const fs::path& path) { return Held(path); });
    if (count > 0) Report(fmt::format("删除过期日志文件 {} 个(超过 {} 天)", count, kDefaultKeepDays));
    return count;
  } catch (...) {
    return 0;  // the log folder's own clean-up has no log to say it in; tried again the next day
  }
}

}  // namespace vantrel
