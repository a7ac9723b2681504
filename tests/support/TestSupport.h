// Helpers for the tests: a temporary folder removed at the end of a test, reading the service's
// UTF-16LE log files back as UTF-8 lines, and waits that each have a limit of their own (sockets,
// child processes, programs run to their end). Any thread may call them; the socket and process
// helpers are POSIX-only.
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
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// Takes the texts out of `queue` (anything with TakeHead() giving an optional text, such as the
// send queue) in their order until it is empty, `atMost` of them at most: a queue that never runs
// empty ends the taking there rather than running it on without end.
template <class TQueue>
std::vector<std::string> TakeAllTexts(TQueue& queue, std::size_t atMost = 100'000) {
  std::vector<std::string> out;
  while (out.size() < atMost) {
    auto text = queue.TakeHead();
    if (!text) break;
    out.push_back(std::move(*text));
  }
  return out;
}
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

// A small file system of its own for a test that needs a full disk (POSIX only): a tmpfs of `bytes`
// mounted on a folder inside a temporary folder, unmounted when the object goes (lazily, so a file
// still open does not keep it). Where the process may not mount, Mounted() is false and WhyNot()
// says why: the test skips. Fill() writes one file until the file system is full, Free() removes it.
class TSmallFileSystem {
 public:
  explicit TSmallFileSystem(std::size_t bytes);
  ~TSmallFileSystem();
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  bool Mounted() const { return fMounted; }
  const std::string& WhyNot() const { return fWhyNot; }
  const std::filesystem::path& Path() const { return fPath; }
  // The bytes the filler file took.
  std::uint64_t Fill();
  void Free();

 private:
  TTempDir fDir;
  std::filesystem::path fPath;
  bool fMounted = false;
  std::string fWhyNot;
};
// What running a program to its end gave: its exit status (-1 when a signal ended it, or when it
// was still running at the limit and was killed), and its standard output and standard error
// together.
struct TProgramRun {
  int status = -1;
  bool timedOut = false;
  std::string output;
};
// Runs `argv` (argv[0] the program's path; standard input empty) for at most `limit`: a program that
// hangs is killed there, so the test goes on to its failure.
TProgramRun RunWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace vantrel::test
