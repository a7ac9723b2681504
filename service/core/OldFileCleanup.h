// Cleanup of old files (the log folder), at start-up and once a day. Any thread; no state.
#pragma once

#include <filesystem>
#include <functional>

#include "service/core/DateTime.h"

namespace vantrel {

// Deletes every entry of `folder` (not its sub-folders, which are left whole) whose creation time,
// in local time at 2-second resolution, is earlier than `limit`. Symbolic links are removed
// themselves, never followed. Returns how many old entries were found; a failed deletion is
// ignored but still counted.
int RemoveOldFiles(const std::filesystem::path& folder, TDateTime limit);
// The same, leaving alone every entry for which `keep` is true (the files being written).
int RemoveOldFiles(const std::filesystem::path& folder, TDateTime limit,
                   const std::function<bool(const std::filesystem::path&)>& keep);

}  // namespace vantrel
