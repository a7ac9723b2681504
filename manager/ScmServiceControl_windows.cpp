#include "manager/ScmServiceControl.h"

#include <stdexcept>
#include <utility>

#include "service/core/LogFile.h"
#include "service/core/os/WinText.h"

namespace vantrel::manager {

namespace {

using os::TScHandle;

[[noreturn]] void Raise(const std::string& what, DWORD code) { throw std::runtime_error(what + ": " + os::ErrorText(code)); }

[[noreturn]] void RaiseLast(const std::string& what) { Raise(what, ::GetLastError()); }

TScHandle OpenService(SC_HANDLE manager, const std::string& name, DWORD access) {
  TScHandle service(::OpenServiceW(manager, os::Wide(name).c_str(), access));
  if (!service) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) throw std::runtime_error("service " + name + " does not exist");
    Raise("cannot open the service " + name, code);
  }
  return service;
}

}  // namespace

TScmServiceControl::TScmServiceControl(THSLog* log, TOpenManager openManager)
    : fLog(log), fOpenManager(std::move(openManager)) {
  if (!fOpenManager) fOpenManager = [](DWORD access) { return ::OpenSCManagerW(nullptr, nullptr, access); };
}

bool TScmServiceControl::Fail(const char* routine, const std::string& what) {
  WriteLogF(fLog, TQLogLevel::llMessage, "TScmServiceControl.{} Err - {}", routine, what);
  return false;
}

bool TScmServiceControl::InstallServices(const std::string& name, const std::string& displayName,
                                         const std::filesystem::path& executable) {
  try {
    const TScHandle manager(fOpenManager(SC_MANAGER_ALL_ACCESS));
    if (!manager) RaiseLast("cannot open the service control manager");
    const std::wstring command = L"\"" + executable.native() + L"\"";
    const TScHandle service(::CreateServiceW(manager.get(), os::Wide(name).c_str(), os::Wide(displayName).c_str(),
                                             SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                             SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr,
                                             nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_SERVICE_EXISTS) throw std::runtime_error("service " + name + " is registered already");
      Raise("cannot register the service " + name, code);
    }
    return true;
  } catch (const std::exception& e) {
    return Fail("InstallServices", e.what());
  }
}

bool TScmServiceControl::StartServices(const std::string& name) {
  try {
    const TScHandle manager(fOpenManager(SC_MANAGER_ALL_ACCESS));
    if (!manager) RaiseLast("cannot open the service control manager");
    const TScHandle service = OpenService(manager.get(), name, SERVICE_ALL_ACCESS);
    if (!::StartServiceW(service.get(), 0, nullptr)) RaiseLast("cannot start the service " + name);
    return true;
  } catch (const std::exception& e) {
    return Fail("StartServices", e.what());
  }
}

bool TScmServiceControl::StopServices(const std::string& name) {
  try {
    const TScHandle manager(fOpenManager(SC_MANAGER_ALL_ACCESS));
    if (!manager) RaiseLast("cannot open the service control manager");
    const TScHandle service = OpenService(manager.get(), name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) RaiseLast("cannot stop the service " + name);
    return true;
  } catch (const std::exception& e) {
    return Fail("StopServices", e.what());
  }
}

TServiceStat TScmServiceControl::QueryServiceState(const std::string& name) {
  try {
    const TScHandle manager(fOpenManager(SC_MANAGER_CONNECT));
    if (!manager) RaiseLast("cannot open the service control manager");
    const TScHandle service = OpenService(manager.get(), name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) RaiseLast("cannot query the service " + name);
    fLastQueryError.clear();
    return status.dwCurrentState;
  } catch (const std::exception& e) {
    if (fLastQueryError != e.what()) {
      fLastQueryError = e.what();
      Fail("QueryServiceState", e.what());
    }
    return kStateUnknown;
  }
}

bool TScmServiceControl::UnInstallServices(const std::string& name) {
  try {
    const TScHandle manager(fOpenManager(SC_MANAGER_ALL_ACCESS));
    if (!manager) RaiseLast("cannot open the service control manager");
    const TScHandle service = OpenService(manager.get(), name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);  // a stopped service is removed all the same
    if (!::DeleteService(service.get())) RaiseLast("cannot remove the service " + name);
    return true;
  } catch (const std::exception& e) {
    return Fail("UnInstallServices", e.what());
  }
}

bool TScmServiceControl::WriteDescription(const std::string& name, const std::string& description) {
  try {
    const std::wstring keyName = L"SYSTEM\\CurrentControlSet\\Services\\" + os::Wide(name);
    HKEY key = nullptr;
    const LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (opened != ERROR_SUCCESS) Raise("cannot open the registry key of the service " + name, static_cast<DWORD>(opened));
    const std::wstring text = os::Wide(description);
    const LONG written = ::RegSetValueExW(key, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (written != ERROR_SUCCESS) Raise("cannot write the description of the service " + name, static_cast<DWORD>(written));
    return true;
  } catch (const std::exception& e) {
    return Fail("WriteDescription", e.what());
  }
}

bool TScmServiceControl::CheckAccess(std::string& reason) {
  const TScHandle manager(fOpenManager(SC_MANAGER_ALL_ACCESS));
  if (manager) return true;
  const DWORD code = ::GetLastError();
  reason = code == ERROR_ACCESS_DENIED
               ? "this account may not manage services (run Kestrin as an administrator): " + os::ErrorText(code)
               : "cannot open the service control manager: " + os::ErrorText(code);
  return false;
}

}  // namespace vantrel::manager
