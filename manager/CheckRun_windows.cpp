/*
 * Runs the child through CreateProcessW and reads its output from an anonymous pipe, asking how
 * much has arrived before each read because ReadFile on an empty pipe would wait. Start keeps the
 * read end and the process handle; Poll empties the pipe, then takes the exit code, and clears
 * each handle once closed, so the destructor releases only what is left.
 */
#include "manager/CheckRun.h"

#include <windows.h>

#include <algorithm>

#include "service/core/os/WinText.h"

namespace vantrel::manager {

namespace {


class TWindowsCheckRun final : public TCheckRun {
 public:
  ~TWindowsCheckRun() override {
    if (fRead != nullptr) ::CloseHandle(fRead);
    if (fProcess != nullptr) {
      if (::WaitForSingleObject(fProcess, 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(fProcess, 1);
        ::WaitForSingleObject(fProcess, 5000);
      }
      ::CloseHandle(fProcess);
    }
  }

  bool Start(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
             std::string& error) override {
    // TRUE makes both ends inheritable; the read end is taken out again below, so that the child
    // inherits only the end it writes to.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) {
      error = os::ErrorText(::GetLastError());
      return false;
    }
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // The program's own path comes first because the child takes the first word as its argv[0].
    // CreateProcessW may write into this text, so it has to be a modifiable buffer.
    std::wstring command = os::QuotedArgument(executable.wstring());
    for (const auto& a : arguments) command += L" " + os::QuotedArgument(os::Wide(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(executable.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    // Read before CloseHandle, which could replace the error code of the failed start.
    const DWORD failure = ::GetLastError();
    ::CloseHandle(write);
    if (!started) {
      ::CloseHandle(read);
      error = os::ErrorText(failure);
      return false;
    }
    ::CloseHandle(process.hThread);
    fProcess = process.hProcess;
    fRead = read;
    return true;
  }

  bool Poll(std::string& output, int& status) override {
    while (fRead != nullptr) {
      DWORD available = 0;
      if (!::PeekNamedPipe(fRead, nullptr, 0, nullptr, &available, nullptr)) {
        ::CloseHandle(fRead);  // the child's end is closed: all its output is taken
        fRead = nullptr;
        break;
      }
      if (available == 0) return false;
      char buffer[4096];
      DWORD n = 0;
      if (!::ReadFile(fRead, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) return false;
      // With 70,000 bytes taken the inner min gives 65,536, so room is 0 instead of wrapping round
      // below zero.
      const std::size_t room = kMaxCheckOutput - std::min(kMaxCheckOutput, fTaken);
      output.append(buffer, std::min<std::size_t>(room, n));
      fTaken += n;
    }
    if (fProcess == nullptr) return true;
    // The child can close its output before it ends; later calls then skip the loop and come
    // straight here.
    if (::WaitForSingleObject(fProcess, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    // Codes above 0x7FFFFFFF turn negative in the cast, such as 0xC0000005 after an access
    // violation.
    status = ::GetExitCodeProcess(fProcess, &code) ? static_cast<int>(code) : -1;
    ::CloseHandle(fProcess);
    fProcess = nullptr;
    return true;
  }

 private:
  HANDLE fRead = nullptr;
  HANDLE fProcess = nullptr;
  std::size_t fTaken = 0;
};

}  // namespace

std::unique_ptr<TCheckRun> MakeCheckRun() { return std::make_unique<TWindowsCheckRun>(); }

}  // namespace vantrel::manager
