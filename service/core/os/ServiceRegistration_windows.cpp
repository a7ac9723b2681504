// The registration with Windows' service control manager: an own-process service started at boot,
// restarted 5 s after a failure (a crash, and a run that ends with an exit code of its own, such as
// a start that could not build the core), given time to stop at the system's shutdown, with its
// description in the registry. The folder argument of the POSIX form has no meaning here (the
// control manager keeps its own database) and is ignored.
#include "service/core/os/ServiceRegistration.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "service/core/os/DurableFile.h"
#include "service/core/os/WinText.h"

namespace vantrel::os {

namespace {

constexpr DWORD kRestartDelayMs = 5000;
// How long the control manager waits for the service's stop after the pre-shutdown notice before
// the system's shutdown goes on (the system's own default is 10 s since Windows 10 1703). The stop
// at the default settings: a worker's step in flight (an HTTPS exchange with the platform, at most
// 5 s to connect and 15 s for the answer), the reading writer's [LIMIT] iReadingStopWait (10 s; a
// database call it has in flight, up to [DB] iDBTimeOut, 15 s), then the ports, the WebSocket and
// the replies kept (well under a second): at most about 45 s, normally well under one. The manager
// stops waiting as soon as the service reports itself stopped.
constexpr DWORD kPreshutdownTimeoutMs = 60'000;

// Reads the thread's last error, so call it before another Win32 call can overwrite that.
// InstallService and UninstallService catch the exception and hand its text out through `error`.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + LastErrorText()); }

TScHandle OpenManager(DWORD access) {
  TScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) Fail("cannot open the service control manager");
  return manager;
}

// One word of a command line as CommandLineToArgvW reads it back: quoted when it holds a space, a
// tab or a quote, with backslashes before a quote (and before the closing quote) doubled.
std::wstring QuotedWord(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  return QuotedArgument(word);
}

// ServiceDefinitionText and InstallService both build the line here, so the text shown is the
// command registered. Throws when the executable's path is relative.
std::wstring CommandLine(const TServiceDefinition& d) {
  if (!d.executable.is_absolute()) {
    throw std::invalid_argument(fmt::format("the executable {} is not an absolute path", PathText(d.executable)));
  }
  std::wstring line = QuotedWord(d.executable.native());
  for (const auto& a : d.arguments) line += L" " + QuotedWord(Wide(a));
  return line;
}

}  // namespace

std::filesystem::path DefaultServiceFolder() { return {}; }

std::filesystem::path CurrentExecutable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // On success the call returns the length without the terminator; a path that was cut short
    // returns the full buffer size. Only a smaller number proves that the whole path fitted, so
    // the buffer grows from 260 to 520, 1040 and so on.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

bool ServiceDefinitionText(const TServiceDefinition& definition, std::string& text, std::string& error) {
  try {
    text = Utf8(CommandLine(definition));
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

// Turns the false result into an exception. The code is EIO whatever the cause; the cause itself
// is in the message.
void WriteUnitFile(const std::filesystem::path& path, const std::string& text) {
  std::string error;
  if (!WriteFileDurably(path, text, error)) throw std::system_error(EIO, std::generic_category(), error);
}

bool InstallService(const TServiceDefinition& definition, const std::filesystem::path&, std::vector<std::string>& done,
                    std::string& error) {
  try {
    const std::wstring name = Wide(definition.name);
    const std::wstring command = CommandLine(definition);
    const TScHandle manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    TScHandle service(::CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service) {
      done.push_back(fmt::format("registered the service {} with the control manager", definition.name));
    } else {
      if (::GetLastError() != ERROR_SERVICE_EXISTS) Fail("cannot register the service " + definition.name);
      service.reset(::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
      if (!service) Fail("cannot open the service " + definition.name);
      if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, name.c_str())) {
        Fail("cannot change the service " + definition.name);
      }
      done.push_back(fmt::format("replaced the registration of the service {}", definition.name));
    }
    std::wstring description = Wide(definition.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) Fail("cannot set the description");
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs},
                            {SC_ACTION_RESTART, kRestartDelayMs}};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = 86400;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    // Restarts after a failure are advice: a control manager that refuses them leaves the service as
    // registered. Without the flag they apply to a crash only, not to a run that reports itself
    // stopped with an exit code of its own (a start that failed); wine's control manager does not
    // know the flag.
    if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
      SERVICE_FAILURE_ACTIONS_FLAG onFailedRuns{TRUE};
      if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailedRuns)) {
        done.push_back("restarted by the control manager 5 s after a failure (a crash or a start that failed)");
      } else {
        done.push_back(fmt::format("restarted by the control manager 5 s after a crash, but not after a start "
                                   "that failed: this control manager refused that setting ({})",
                                   LastErrorText()));
      }
    }
    SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
    if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
      done.push_back(fmt::format("given up to {} s to stop when the system shuts down", kPreshutdownTimeoutMs / 1000));
    } else {
      done.push_back(fmt::format("the system's default time to stop at shutdown applies: this control manager "
                                 "refused the service's own ({})",
                                 LastErrorText()));
    }
    done.push_back(fmt::format("it starts at boot; start it now with: sc start {}", definition.name));
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

bool UninstallService(const std::string& name, const std::filesystem::path&, std::vector<std::string>& done,
                      std::string& error) {
  try {
    const TScHandle manager = OpenManager(SC_MANAGER_CONNECT);
    TScHandle service(::OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
      if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        throw std::runtime_error(fmt::format("service {} is not installed", name));
      }
      Fail("cannot open the service " + name);
    }
    SERVICE_STATUS status{};
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      done.push_back(fmt::format("asked the service {} to stop", name));
    }
    if (!::DeleteService(service.get())) Fail("cannot remove the service " + name);
    done.push_back(fmt::format("removed the service {} from the control manager", name));
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

}  // namespace vantrel::os
