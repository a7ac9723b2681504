// The helpers of TestSupport.h that speak to the system directly: temporary folders, socket reads
// and writes within a time, waiting for a child process, running a program within a time, a small
// file system of a test's own (POSIX).
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantrel::test {

TTempDir::TTempDir() {
  // mkdtemp overwrites the X's in place, so it needs this writable string, which afterwards holds
  // the folder's real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fPath = pattern;
}

// Alternates poll with a non-blocking recv. The time left is worked out anew each turn, so the
// limit covers the whole reading, not each wait. Bytes that came before a stop are kept in the
// result.
TSocketRead ReadWithin(int fd, std::size_t count, std::chrono::milliseconds limit) {
  using TEnd = TSocketRead::TEnd;
  TSocketRead result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  while (result.bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;  // timed out
    pollfd waiting{fd, POLLIN, 0};
    // The cast cuts fractions off: with 4.7 ms left it gives 4, and the added one lets poll sleep
    // past the deadline instead of waking just short of it.
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.end = TEnd::Failed;
      return result;
    }
    if (ready == 0) continue;  // the deadline is checked above
    // With 10 bytes wanted and 7 held, room is 3, so later bytes stay in the socket for the next
    // read. The loop condition keeps room above zero, so a recv of 0 can only mean the end of the
    // stream.
    const std::size_t room = std::min(buffer.size(), count - result.bytes.size());
    // Readiness from poll is no promise; without MSG_DONTWAIT a recv that finds nothing could
    // block beyond the limit.
    const ssize_t n = ::recv(fd, buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      result.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      result.end = TEnd::Closed;
      return result;
    } else if (errno == ECONNRESET) {
      result.end = TEnd::Reset;
      return result;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result.end = TEnd::Failed;
      return result;
    }
  }
  result.end = TEnd::Complete;
  return result;
}

std::size_t WriteWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test program. A partial send resumes at `written`.
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
  }
  return written;
}

// Polls with WNOHANG and asks before looking at the deadline, so even a zero limit reaps a child
// that has already ended. A status can be collected only once.
std::optional<int> WaitForExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;  // not a child of this process (any more)
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// fDir is declared before fPath and so is built first; this initialiser depends on that order.
TSmallFileSystem::TSmallFileSystem(std::size_t bytes) : fPath(fDir.Path() / "fs") {
  std::filesystem::create_directory(fPath);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", fPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    fMounted = true;
  } else {
    fWhyNot = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
}

TSmallFileSystem::~TSmallFileSystem() {
  // Runs before fDir's destructor, so the folder is already detached from the tmpfs when it is
  // removed.
  if (fMounted) ::umount2(fPath.c_str(), MNT_DETACH);
}

std::uint64_t TSmallFileSystem::Fill() {
  // O_APPEND makes a second call continue the same file; the total returned counts only the bytes
  // of this call.
  const int fd = ::open((fPath / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::uint64_t total = 0;
  const std::string chunk(4096, 'f');
  // One byte at a time at the end, so that not a byte of room is left.
  for (std::size_t size = chunk.size(); size > 0;) {
    const ssize_t n = ::write(fd, chunk.data(), size);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A failed 4096-byte write drops the size to 1, and a failed one-byte write ends the loop.
      // With room for 10000 bytes, the writes can take 4096, 4096 and 1808 before both sizes fail.
      size = size > 1 ? 1 : 0;
    }
  }
  ::close(fd);
  return total;
}

void TSmallFileSystem::Free() {
  std::error_code ec;
  std::filesystem::remove(fPath / "filler", ec);
}

// Forks a child whose output goes into a pipe, collects that output until it ends or time runs
// out, then reaps the child, killing it first if need be.
TProgramRun RunWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TProgramRun run;
  if (argv.empty()) return run;
  // Everything the child needs is made before the fork: after it, the child only calls what is safe
  // in a copy of a process with other threads.
  std::vector<std::string> args = argv;
  // These point into the strings of `args`, which must stay unchanged until execv; the null
  // pointer marks the end of the list.
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the started program, while the dup2 copies
  // stay open. A write end inherited by some other program would delay the end of output.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  // When execv fails, the child leaves with status 127 through _exit, which skips the exit
  // handlers and stream buffers copied from the parent.
  if (pid == 0) {
    const int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // The parent's write end had to be closed first: read reports the end only once no process holds
  // one.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd readable{out[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of its output
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Its output has ended; it ends too within the time left (a second at least), or is killed.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1000));
  // After a timeout the wait is skipped, leaving status empty so that the kill below follows at
  // once. A program that closed its output but runs on gets there too, once its wait is over.
  std::optional<int> status = run.timedOut ? std::nullopt : WaitForExit(pid, left);
  if (!status) {
    run.timedOut = true;
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    status = WaitForExit(pid, std::chrono::seconds(10));
  }
  if (status && WIFEXITED(*status) && !run.timedOut) run.status = WEXITSTATUS(*status);
  return run;
}

}  // namespace vantrel::test
