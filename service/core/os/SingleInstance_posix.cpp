/*
 * Takes the guard by locking a file in the home folder; the lock belongs to the file member, so
 * the defaulted destructor is enough.
 */
#include "service/core/os/SingleInstance.h"

namespace vantrel::os {

TSingleInstance::~TSingleInstance() = default;

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& name, const std::filesystem::path& home) {
  std::error_code ec;
  // An error here is not examined: without the folder, opening the file fails and gives the
  // reason.
  std::filesystem::create_directories(home, ec);
  switch (fLockFile.Open(home / (name + ".lock"))) {
    case TExclusiveFile::TOpenResult::Opened: return TResult::Acquired;
    case TExclusiveFile::TOpenResult::Held: return TResult::Held;
    case TExclusiveFile::TOpenResult::Failed: break;
  }
  fLastError = fLockFile.LastError();
  return TResult::Failed;
}

}  // namespace vantrel::os
