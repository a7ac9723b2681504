#include "manager/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vantrel::manager {

namespace {

// What the forked processes tell the launcher through the pipe: one message per write, each far
// below PIPE_BUF, so messages never interleave.
struct TLaunchMessage {
  char kind;  // 'p': the service's pid; 'e': errno of a failed step (`step` names it)
  char step;  // 's' setsid, 'f' fork, 'd' chdir, 'x' exec
  int value;
};

void Tell(int fd, char kind, char step, int value) {
  const TLaunchMessage message{kind, step, value};
  // Only async-signal-safe calls between fork and exec; a lost message shows as a missing pid.
  [[maybe_unused]] const ssize_t n = ::write(fd, &message, sizeof message);
}

const char* StepName(char step) {
  switch (step) {
    case 's': return "setsid";
    case 'f': return "fork";
    case 'd': return "chdir";
    default: return "exec";
  }
}

// The grandchild, between fork and exec.
[[noreturn]] void BecomeService(const char* exe, char* const* argv, const char* folder, int reportFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &defaults, nullptr);  // SIGKILL/SIGSTOP refuse: fine
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  if (::chdir(folder) != 0) {
    Tell(reportFd, 'e', 'd', errno);
    ::_exit(127);
  }
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  ::execv(exe, argv);
  Tell(reportFd, 'e', 'x', errno);
  ::_exit(127);
}

}  // namespace

bool LaunchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const std::filesystem::path& workingFolder, int& pid, std::string& error) {
  // Everything the children need is made before the fork.
  const std::string exe = executable.string();
  const std::string folder = workingFolder.string();
  std::vector<std::string> words{exe};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::setsid() < 0) {
      Tell(fds[1], 'e', 's', errno);
      ::_exit(126);
    }
    // The grandchild is no session leader, so it can never take a controlling terminal.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      Tell(fds[1], 'e', 'f', errno);
      ::_exit(126);
    }
    if (grandchild == 0) BecomeService(exe.c_str(), argv.data(), folder.c_str(), fds[1]);
    Tell(fds[1], 'p', 0, grandchild);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Read until both children have closed their end: the grandchild's closes at its exec.
  int servicePid = 0;
  std::string failure;
  TLaunchMessage message{};
  for (;;) {
    const ssize_t n = ::read(fds[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'p') {
      servicePid = message.value;
    } else {
      failure = std::string(StepName(message.step)) + " failed: " + std::strerror(message.value);
    }
  }
  ::close(fds[0]);
  if (!failure.empty() || servicePid <= 0) {
    error = "cannot start " + exe + ": " + (failure.empty() ? std::string("the launcher failed") : failure);
    return false;
  }
  pid = servicePid;
  return true;
}

bool ProcessRuns(int pid, std::string_view exeName) {
  if (pid <= 0) return false;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::ifstream statFile(proc / "stat");
  const std::string stat{std::istreambuf_iterator<char>(statFile), std::istreambuf_iterator<char>()};
  // "pid (comm) S ...": the state follows the last ')' (comm may hold anything).
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc / "exe", ec).string();
  if (ec) {
    // Another user's process hides its exe; its first argument still names it.
    std::ifstream cmdline(proc / "cmdline");
    std::getline(cmdline, exe, '\0');
  }
  constexpr std::string_view kDeleted = " (deleted)";  // replaced by a new build while it runs
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return !exe.empty() && std::filesystem::path(exe).filename() == exeName;
}

}  // namespace vantrel::manager
