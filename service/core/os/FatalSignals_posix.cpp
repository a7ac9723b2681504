#include "service/core/os/FatalSignals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vantrel::os {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxFrames = 64;

// Everything the handler uses is set up at installation, in fixed storage.
struct TCrashSetup {
  char folder[256] = {};
  char program[64] = {};
  char head[2048] = {};
  struct sigaction previous[std::size(kSignals)] = {};
};
TCrashSetup gSetup;
// The thread writing a report (its kernel id), 0 while none is.
std::atomic<long> gReporting{0};
alignas(16) char gAlternateStack[64 * 1024];

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// A small text built in place, without allocating: what the handler writes.
class TLine {
 public:
  TLine& Add(const char* s) {
    while (*s != '\0' && fLen < sizeof fText - 1) fText[fLen++] = *s++;
    return *this;
  }
  TLine& Num(unsigned long long v, unsigned base = 10, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && fLen < sizeof fText - 1) fText[fLen++] = digits[--n];
    return *this;
  }
  TLine& Signed(long long v) {
    if (v < 0) Add("-");
    return Num(v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
  }
  void WriteTo(int fd) const {
    const char* p = fText;
    std::size_t left = fLen;
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  const char* CStr() {
    fText[fLen] = '\0';
    return fText;
  }

 private:
  char fText[512 + 1];
  std::size_t fLen = 0;
};

void WriteText(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian), without the C library.
void CivilDate(long long days, long long& y, unsigned& m, unsigned& d) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// yyyymmdd-hhmmss (compact) or yyyy-mm-dd hh:mm:ss of the UTC time now.
void AddTime(TLine& line, bool compact) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long secs = now.tv_sec;
  const long long days = (secs >= 0 ? secs : secs - 86399) / 86400;
  const long long inDay = secs - days * 86400;
  long long y = 0;
  unsigned m = 0, d = 0;
  CivilDate(days, y, m, d);
  line.Num(static_cast<unsigned long long>(y), 10, 4).Add(compact ? "" : "-").Num(m, 10, 2).Add(compact ? "" : "-").Num(d, 10, 2);
  line.Add(compact ? "-" : " ").Num(static_cast<unsigned long long>(inDay / 3600), 10, 2).Add(compact ? "" : ":");
  line.Num(static_cast<unsigned long long>(inDay / 60 % 60), 10, 2).Add(compact ? "" : ":");
  line.Num(static_cast<unsigned long long>(inDay % 60), 10, 2);
}

void WriteReport(int fd, int sig, const siginfo_t* info) {
  TLine line;
  line.Add(gSetup.program).Add(" crash report\nsignal: ").Signed(sig).Add(" ").Add(SignalName(sig));
  if (info != nullptr) {
    line.Add(" (code ").Signed(info->si_code);
    if (info->si_code > 0) {
      line.Add(", address 0x").Num(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    } else {
      line.Add(", sent by process ").Signed(info->si_pid);
    }
    line.Add(")");
  }
  line.Add("\ntime: ");
  AddTime(line, false);
  line.Add(" UTC\nprocess: ").Signed(::getpid()).Add("\nthread: ").Signed(::syscall(SYS_gettid));
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0) line.Add(" (").Add(name).Add(")");
  line.Add("\n");
  line.WriteTo(fd);
  WriteText(fd, gSetup.head);
  WriteText(fd, "\nbacktrace:\n");
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
  ::backtrace_symbols_fd(frames, count, fd);
  // The load addresses of the program and its libraries: with them and the build's line tables,
  // addr2line names every frame.
  WriteText(fd, "\nmemory map:\n");
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buffer[4096];
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(maps, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || total > 1024 * 1024) break;
      total += static_cast<std::size_t>(n);
      const char* p = buffer;
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    ::close(maps);
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!gReporting.compare_exchange_strong(none, self)) {
    // Another thread is writing its report and will end the process: wait for it. The reporting
    // thread itself failing again falls through to the previous action below.
    if (none != self) {
      for (;;) ::pause();
    }
  } else {
    ::mkdir(gSetup.folder, 0755);
    TLine path;
    path.Add(gSetup.folder).Add("/").Add(gSetup.program).Add("-");
    AddTime(path, true);
    path.Add("Z-").Signed(::getpid()).Add(".txt");
    const char* file = path.CStr();
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteReport(fd, sig, info);
      ::fsync(fd);
      ::close(fd);
    }
    TLine note;
    note.Add(gSetup.program).Add(": fatal signal ").Signed(sig).Add(" (").Add(SignalName(sig)).Add("); ");
    note.Add(fd >= 0 ? "report written to " : "no report could be written to ").Add(file).Add("\n");
    note.WriteTo(STDERR_FILENO);
  }
  // On to the action in force before: the default one ends the process as this signal would have.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &gSetup.previous[i], nullptr);
  }
  errno = savedErrno;
  // A signal that was sent is raised again (delivered when this handler returns); a fault happens
  // again when the faulting instruction is retried on return.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void CopyInto(char* to, std::size_t size, const std::string& from) {
  const std::size_t n = std::min(size - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

bool InstallFatalSignalHandlers(const std::string& folder, const std::string& program, const std::string& head) {
  CopyInto(gSetup.folder, sizeof gSetup.folder, folder);
  CopyInto(gSetup.program, sizeof gSetup.program, program);
  CopyInto(gSetup.head, sizeof gSetup.head, head);
  // The unwinder is loaded on its first use: that happens here, not inside the handler.
  void* frames[2];
  ::backtrace(frames, 2);
  stack_t stack{};
  stack.ss_sp = gAlternateStack;
  stack.ss_size = sizeof gAlternateStack;
  ::sigaltstack(&stack, nullptr);
  bool ok = true;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ok = ::sigaction(kSignals[i], &action, &gSetup.previous[i]) == 0 && ok;
  }
  return ok;
}

}  // namespace vantrel::os
