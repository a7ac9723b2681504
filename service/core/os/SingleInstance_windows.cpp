#include "service/core/os/SingleInstance.h"

#include "service/core/os/WinText.h"

#include <sddl.h>

#include <vector>

namespace vantrel::os {

namespace {

// The SID of the account this process runs as, in its text form ("S-1-5-18" under LocalSystem);
// empty with `error` when the process's token cannot tell it.
std::wstring ProcessAccountSid(std::string& error) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    error = "cannot read the process's account: " + LastErrorText();
    return {};
  }
  const THandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    error = "cannot read the process's account: " + LastErrorText();
    return {};
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    error = "cannot read the process's account: " + LastErrorText();
    return {};
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

TSingleInstance::~TSingleInstance() {
  if (fMutex != 0) ::CloseHandle(reinterpret_cast<HANDLE>(fMutex));
}

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& name, const std::filesystem::path&) {
  // The mutex's existence is the guard: it is never owned (a wait on it would hand it to any
  // waiter), and it lasts as long as this handle. Every account may open it and wait on it
  // (SYNCHRONIZE, all that opening it with CreateMutexExW below asks for), so that a copy started
  // under any account sees it; only the system and the account that made it, which is also its
  // owner, have full control and may change its security. The descriptor is protected, so nothing
  // is inherited from the object folder.
  const std::wstring account = ProcessAccountSid(fLastError);
  if (account.empty()) return TResult::Failed;
  const std::wstring sddl = L"O:" + account + L"D:P(A;;0x001F0001;;;SY)(A;;0x001F0001;;;" + account +
                            L")(A;;0x00100000;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    fLastError = LastErrorText();
    return TResult::Failed;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::wstring mutexName = L"Global\\" + Wide(name);
  // Not initially owned (flags 0); the handle asks for SYNCHRONIZE only, so that opening the mutex
  // another account made succeeds (CreateMutexW would ask for full access and be refused).
  HANDLE mutex = ::CreateMutexExW(&attributes, mutexName.c_str(), 0, SYNCHRONIZE);
  const DWORD err = ::GetLastError();
  ::LocalFree(descriptor);
  if (mutex == nullptr) {
    fLastError = ErrorText(err);
    // A mutex of that name whose descriptor refuses this account (an older copy's) is held too.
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
