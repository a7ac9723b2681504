// What the service asks of the operating system outside of files and sockets: its own memory use,
// thread and process numbers, the time a file was created, setting the clock, TCP keep-alive.
// One implementation per platform (SystemInfo_posix.cpp here). Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "service/core/Clock.h"

namespace vantrel::os {

// Resident set size of this process in bytes. Throws std::system_error when it cannot be read.
std::uint64_t ResidentSetSize();

// The kernel's number for the calling thread (cached per thread) and this process's id.
std::uint32_t CurrentThreadId();
std::uint32_t ProcessId();

// When the file was created (its birth time where the file system records one, else its last
// change). Does not follow a symbolic link. Nothing when the entry cannot be examined.
std::optional<TClock::WallTime> FileCreationTime(const std::filesystem::path& path);

// Raises this process's open-file limit to its hard limit; returns the limit now in force.
std::uint64_t RaiseOpenFileLimit();

// Sets the machine's real-time clock. False when that is not permitted or fails.
bool SetSystemClock(TClock::WallTime t);

// Turns on TCP keep-alive on a connected socket: the first probe after `idleSeconds` of silence,
// then one every `intervalSeconds`. False when the system refuses.
bool SetTcpKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds);

}  // namespace vantrel::os
