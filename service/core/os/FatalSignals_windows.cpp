// The Windows form of the fatal-signal report: an unhandled structured exception (an access
// violation, an illegal instruction, a division by zero, a stack overflow) or abort() writes the
// same report, with the exception's code and address, the frames of the failing thread and the
// load address of every module (with them and the build's line tables, addr2line names each frame),
// then the exception goes on to Windows' own handling, so the process still ends as a crash.
#include "service/core/os/FatalSignals.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/core/os/WinText.h"

namespace vantrel::os {

namespace {

constexpr DWORD kMaxFrames = 62;  // RtlCaptureStackBackTrace's limit on older Windows

// Everything the handler uses is set up at installation.
struct TCrashSetup {
  std::wstring folder;
  std::wstring program;
  std::string programUtf8;
  std::string head;
};
TCrashSetup gSetup;
std::atomic<DWORD> gReporting{0};  // the thread writing a report, 0 while none is

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case STATUS_STACK_BUFFER_OVERRUN: return "STATUS_STACK_BUFFER_OVERRUN";
    default: return "exception";
  }
}

void Write(HANDLE file, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Hex(std::uintptr_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

// Writes the report of `code` at `address` and names it on standard error. The stack of a
// stack-overflow report is the guard page's: the report stays short and allocates little.
void WriteReport(DWORD code, const void* address) {
  const DWORD self = ::GetCurrentThreadId();
  DWORD none = 0;
  if (!gReporting.compare_exchange_strong(none, self)) {
    if (none != self) ::Sleep(INFINITE);  // another thread reports and ends the process
    return;
  }
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  wchar_t stamp[64];
  std::swprintf(stamp, 64, L"-%04u%02u%02u-%02u%02u%02uZ-%lu.txt", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, ::GetCurrentProcessId());
  ::CreateDirectoryW(gSetup.folder.c_str(), nullptr);
  const std::wstring path = gSetup.folder + L"\\" + gSetup.program + stamp;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char time[64];
    std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    Write(file, gSetup.programUtf8 + " crash report\nexception: " + Hex(code) + " " + ExceptionName(code) +
                    " (address " + Hex(reinterpret_cast<std::uintptr_t>(address)) + ")\ntime: " + time +
                    " UTC\nprocess: " + std::to_string(::GetCurrentProcessId()) +
                    "\nthread: " + std::to_string(self) + "\n");
    Write(file, gSetup.head);
    Write(file, "\nbacktrace:\n");
    void* frames[kMaxFrames];
    const USHORT count = ::RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) Write(file, Hex(reinterpret_cast<std::uintptr_t>(frames[i])) + "\n");
    Write(file, "\nmodules:\n");
    HMODULE modules[512];
    DWORD needed = 0;
    if (::EnumProcessModules(::GetCurrentProcess(), modules, sizeof modules, &needed)) {
      const DWORD n = std::min<DWORD>(needed / sizeof(HMODULE), 512);
      for (DWORD i = 0; i < n; ++i) {
        wchar_t name[MAX_PATH];
        const DWORD len = ::GetModuleFileNameW(modules[i], name, MAX_PATH);
        Write(file, Hex(reinterpret_cast<std::uintptr_t>(modules[i])) + " " + Utf8(std::wstring_view(name, len)) + "\n");
      }
    }
    ::FlushFileBuffers(file);
    ::CloseHandle(file);
  }
  const std::string note = gSetup.programUtf8 + ": fatal exception " + Hex(code) + " (" + ExceptionName(code) + "); " +
                           (file != INVALID_HANDLE_VALUE ? "report written to " : "no report could be written to ") +
                           Utf8(path) + "\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fflush(stderr);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
  WriteReport(record != nullptr ? record->ExceptionCode : 0, record != nullptr ? record->ExceptionAddress : nullptr);
  return EXCEPTION_CONTINUE_SEARCH;  // on to Windows' own handling: the process ends as a crash
}

void OnAbort(int) {
  WriteReport(STATUS_FATAL_APP_EXIT, nullptr);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

bool InstallFatalSignalHandlers(const std::string& folder, const std::string& program, const std::string& head) {
  gSetup.folder = Wide(folder);
  gSetup.program = Wide(program);
  gSetup.programUtf8 = program;
  gSetup.head = head;
  // Room on the stack for the report of a stack overflow.
  ULONG guarantee = 64 * 1024;
  ::SetThreadStackGuarantee(&guarantee);
  ::SetUnhandledExceptionFilter(OnUnhandledException);
  return std::signal(SIGABRT, OnAbort) != SIG_ERR;
}

}  // namespace vantrel::os
