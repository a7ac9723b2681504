// The guard that lets one copy of the service run: on POSIX an exclusive lock on the file
// "<name>.lock" in the home folder (one copy per home folder); on Windows the named mutex
// "Global\<name>" (one copy per computer and name), not owned by anyone (its existence is the
// guard), with a descriptor that lets every account open it and wait on it, so that a copy started
// by a user is refused while the service runs as LocalSystem, and the other way round, while only
// the system and the account that made it (its owner) have full control of it. Held until the
// guard is destroyed or the process ends. One owner; the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service/core/os/ExclusiveFile.h"

namespace vantrel::os {

class TSingleInstance {
 public:
  enum class TResult { Acquired, Held, Failed };

  TSingleInstance() = default;
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // `Held` when another copy holds it; `Failed` with LastError() otherwise.
  TResult Acquire(const std::string& name, const std::filesystem::path& home);
  const std::string& LastError() const { return fLastError; }

 private:
  TExclusiveFile fLockFile;        // POSIX
  [[maybe_unused]] std::intptr_t fMutex = 0;  // Windows: the mutex's HANDLE, 0 when none (unused on POSIX)
  std::string fLastError;
};

}  // namespace vantrel::os
