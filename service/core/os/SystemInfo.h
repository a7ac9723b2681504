// What the service asks of the operating system outside of files and sockets: its own memory use,
// thread and process numbers, the time a file was created, setting the clock, TCP keep-alive, the
// memory allocator's settings.
// One implementation per platform (SystemInfo_posix.cpp here). Any thread may call these.
#pragma once

#include <cstddef>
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

// The open-file limit in force (what bounds the connections a process can hold); SIZE_MAX when
// there is none (Windows, where sockets are not counted against one).
std::size_t OpenFileLimit();

// Sets the machine's real-time clock. False when that is not permitted or fails.
bool SetSystemClock(TClock::WallTime t);

// Turns on TCP keep-alive on a connected socket: the first probe after `idleSeconds` of silence,
// then one every `intervalSeconds`. False when the system refuses.
bool SetTcpKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds);
// How many unanswered probes end the connection. False where the system does not let it be set
// (older Windows, which always sends 10).
bool SetTcpKeepAliveProbes(std::intptr_t socketHandle, int probes);

// Writes what a non-blocking connected socket takes of `data` at once, without waiting and without
// a SIGPIPE; returns the bytes taken: 0 when its send buffer is full or the send failed (the
// connection's next read or queued write finds the failure).
std::size_t SendNow(std::intptr_t socketHandle, const std::uint8_t* data, std::size_t size) noexcept;

// Sets the C library's allocator up for a process that runs for months with a score of threads:
// one heap arena (the default of one per thread keeps free memory in each: at 10,000 links the
// service held 105 MB idle instead of 98, at the same CPU per frame), and blocks of 128 KiB and
// more mapped on their own and given back when freed (by default that threshold rises to the
// largest block ever freed, after which such blocks stay in the heap). A setting given in the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) is left as it is. Call it first thing in
// main, before any thread starts.
void TuneAllocator() noexcept;

// Hands the free pages inside the heap back to the system: after work that built and dropped a
// large number of small blocks at once (the submission of every reading), which would otherwise
// stay resident until the heap happened to shrink.
void ReleaseFreeMemory() noexcept;

}  // namespace vantrel::os
