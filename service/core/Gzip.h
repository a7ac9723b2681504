// gzip compression of a finished file, as done for rolled log files. Any thread.
#pragma once

#include <filesystem>

namespace vantrel {

// Writes `source` compressed to `target` (gzip format). On success the source is deleted and true
// returned; on failure the source stays, a partial target is removed, and false is returned.
// Never throws; both files are closed on every way out.
bool GzipFileAndRemove(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vantrel
