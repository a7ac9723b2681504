// Helpers for the tests: a temporary folder removed at the end of a test, and reading the service's
// UTF-16LE log files back as UTF-8 lines.
//
// Time in tests. A test whose expectations meet the real clock's traces (file times, anything the
// kernel or a library stamps: the log folder's clean-up, a day roll decided by a file's date, TLS
// certificates with a validity period) starts its TManualClock from the real now,
// `TManualClock clock{SystemClock().Now()}`, and moves it from there. A fixed date is only for tests
// that compare texts and numbers of their own (a log line's time, a frame's clock bytes). scripts/test
// runs the unit tests once more with the whole machine's time a year ahead (TimeShift.c, a preload
// library) to catch a test that breaks this rule before the calendar does.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return fPath; }
  std::filesystem::path operator/(const std::string& name) const { return fPath / name; }

 private:
  std::filesystem::path fPath;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// The lines of a log file (byte-order mark checked and dropped, CR LF split off).
std::vector<std::string> ReadLogLines(const std::filesystem::path& path);
// The text after "]<tag>:" of each line ("[hh:nn:ss.zzz][tid][MSG]:text" gives "text").
std::vector<std::string> ReadLogTexts(const std::filesystem::path& path);
// Files of `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> FilesStartingWith(const std::filesystem::path& folder, const std::string& prefix);

// A JSON value nested `depth` arrays deep around `inner` ("[[[1]]]" for 3): the deep texts a
// hostile platform sends. `inner` may itself be any value.
std::string NestedJson(std::size_t depth, std::string_view inner = "1");

// Asks `done` every 5 ms until it holds or `limit` has passed; its last answer. For what other
// threads or processes bring about in their own time.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// What reading a socket within a time limit gave: the bytes, and why the reading stopped.
struct TSocketRead {
  enum class TEnd { Complete, Closed, Reset, TimedOut, Failed };
  std::string bytes;
  TEnd end = TEnd::TimedOut;
  friend std::ostream& operator<<(std::ostream& os, TEnd end);
};
inline constexpr std::size_t kUntilClosed = std::numeric_limits<std::size_t>::max();
// Reads from the connected socket `fd` until `count` bytes came (Complete), the peer ended the
// stream (Closed) or reset it (Reset), or `limit` passed (TimedOut): a test reading what a peer
// sends never waits longer than it means to. kUntilClosed reads everything up to the end.
TSocketRead ReadWithin(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
// Writes `bytes` to the connected socket `fd` as the peer reads them, for at most `limit`; how many
// were written (fewer when the time ran out or the connection ended).
std::size_t WriteWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Waits up to `limit` for the child process `pid` to end and reaps it: its wait status, or nothing
// while it still runs.
std::optional<int> WaitForExit(int pid, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace vantrel::test
