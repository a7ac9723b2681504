// The self-check's local items: whether a port can be opened (and, when it cannot, who holds it: the
// running service itself is a pass), whether the database opens and t_b_device can be read (through
// the service's own pool and its time-outs), and whether the log folder takes a file and has room.
// None writes anything but the log folder's temporary file, which it removes. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service/check/CheckReport.h"
#include "service/core/Clock.h"

namespace vantrel::check {

// The least free space the log folder's file system should have: the smallest log budget.
inline constexpr std::uintmax_t kMinLogRoomMB = 64;

// `instanceLock`: the home folder's instance lock file, by which the running service is known.
TCheckItem CheckPort(const char* name, std::int32_t port, const std::filesystem::path& instanceLock);
TCheckItem CheckDatabase(const std::filesystem::path& home, TClock& clock);
TCheckItem CheckLogFolder(const std::filesystem::path& home);

}  // namespace vantrel::check
