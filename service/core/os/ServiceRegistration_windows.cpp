// The registration with Windows' service control manager: an own-process service started at boot,
// restarted 5 s after a failure, with its description in the registry. The folder argument of
// the POSIX form has no meaning here (the control manager keeps its own database) and is ignored.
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
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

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
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

bool ServiceDefinitionText(const TServiceDefinition& definition, std::string& text, std::string& error) {
  try {
    text = Utf8(CommandLine(definition));
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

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
    // registered.
    if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
      done.push_back("restarted by the control manager 5 s after a failure");
    }
    done.push_back(fmt::format("it starts at boot; start it now with: sc start {}", definition.name));
    return true;
  } catch (const std::exception& e) {
    error = e.what();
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
    error = e.what();
    return false;
  }
}

}  // namespace vantrel::os
