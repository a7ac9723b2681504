/*
 * Creates a named mutex and learns from the outcome whether another copy holds the name. The
 * handle is kept until destruction, because the name exists as long as a handle to it is open.
 */
#include "service/core/os/SingleInstance.h"

#include "service/core/os/WinText.h"

#include <sddl.h>

namespace vantrel::os {

TSingleInstance::~TSingleInstance() {
  if (fMutex != 0) ::CloseHandle(reinterpret_cast<HANDLE>(fMutex));
}

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& name, const std::filesystem::path&) {
  // Everyone may open (synchronise with) the mutex; only its maker's account and the system may
  // change it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)(A;;GA;;;SY)", SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
    fLastError = LastErrorText();
    return TResult::Failed;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::wstring mutexName = L"Global\\" + Wide(name);
  HANDLE mutex = ::CreateMutexW(&attributes, TRUE, mutexName.c_str());
  // Read at once, before LocalFree can change it: a successful call also sets it, to tell a new
  // mutex from an existing one.
  const DWORD err = ::GetLastError();
  ::LocalFree(descriptor);
  if (mutex == nullptr) {
    fLastError = ErrorText(err);
    // Denied access means the name exists under rights that shut this account out, so it counts as
    // held.
    return err == ERROR_ACCESS_DENIED ? TResult::Held : TResult::Failed;
  }
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return TResult::Held;
  }
  fMutex = reinterpret_cast<std::intptr_t>(mutex);
  return TResult::Acquired;
}

}  // namespace vantrel::os
