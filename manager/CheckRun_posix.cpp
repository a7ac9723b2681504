/*
 * Runs the child with fork and execv and hands its output back through a non-blocking pipe. Start
 * leaves the pipe's read end in fFd and the child in fPid; Poll drains the first, then reaps the
 * second, setting each to -1 when done, so the destructor closes, kills and reaps only what is
 * still held.
 */
#include "manager/CheckRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::manager {

namespace {

class TPosixCheckRun final : public TCheckRun {
 public:
  ~TPosixCheckRun() override {
    if (fFd >= 0) ::close(fFd);
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
  }

  bool Start(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
             std::string& error) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      return false;
    }
    // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
    const std::string program = executable.string();
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of `texts`, so that vector must not grow once they are
    // taken.
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      error = std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      const int devNull = ::open("/dev/null", O_RDONLY);
      if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fFd = fds[0];
    fPid = pid;
    return true;
  }

  bool Poll(std::string& output, int& status) override {
    char buffer[4096];
    // read reports the end only when no write end is left open, which is why Start closes the
    // parent's copy.
    while (fFd >= 0) {
      const ssize_t n = ::read(fFd, buffer, sizeof buffer);
      if (n > 0) {
        // With 65,000 bytes taken and 4,096 read, room is 536: that much is appended, and later
        // reads append nothing but still empty the pipe, so the child never blocks on a full one.
        const std::size_t room = kMaxCheckOutput - std::min(kMaxCheckOutput, fTaken);
        output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        fTaken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      ::close(fFd);  // end of the output (or an error reading it)
      fFd = -1;
    }
    if (fPid <= 0) return true;
    int raw = 0;
    const pid_t done = ::waitpid(fPid, &raw, WNOHANG);
    if (done == 0) return false;
    // A program that execv could not run ends up here as status 127, since Start has already
    // returned true.
    status = done == fPid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    fPid = -1;
    return true;
  }

 private:
  int fFd = -1;
  pid_t fPid = -1;
  std::size_t fTaken = 0;
};

}  // namespace

std::unique_ptr<TCheckRun> MakeCheckRun() { return std::make_unique<TPosixCheckRun>(); }

}  // namespace vantrel::manager
