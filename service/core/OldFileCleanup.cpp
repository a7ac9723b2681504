/*
 * Deletes the entries of one folder created before a limit, sparing sub-folders and whatever the
 * caller's filter keeps.
 */
#include "service/core/OldFileCleanup.h"

#include "service/core/os/SystemInfo.h"

namespace vantrel {

int RemoveOldFiles(const std::filesystem::path& folder, TDateTime limit) { return RemoveOldFiles(folder, limit, {}); }

int RemoveOldFiles(const std::filesystem::path& folder, TDateTime limit,
                   const std::function<bool(const std::filesystem::path&)>& keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const std::int64_t limitMs = LocalMilliseconds(DecodeDateTime(limit));
  int count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // A symbolic link to a directory passes this test, so the link itself can be removed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (keep && keep(path)) continue;
    const auto created = os::FileCreationTime(path);
    // An entry whose creation time cannot be read is left alone and not counted.
    if (!created) continue;
    TLocalTime local = ToLocalTime(*created);
    local.millisecond = 0;
    // 12:00:05.700 becomes 12:00:04.000, so a file can count as up to two seconds older than it
    // is.
    local.second -= local.second % 2;  // file dates of the old file systems count in 2-second steps
    if (LocalMilliseconds(local) >= limitMs) continue;
    std::error_code removeError;
    fs::remove(path, removeError);
    ++count;
  }
  return count;
}

}  // namespace vantrel
