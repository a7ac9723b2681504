// PortHolder: which process holds a listening TCP port, for the self-check's line on a port that
// cannot be opened (read from /proc/net/tcp, /proc/net/tcp6 and /proc/*/fd on Linux; the TCP table
// with owning processes on Windows). Stateless, any thread; never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::os {

struct TPortHolder {
  std::int64_t pid = 0;
  std::string name;          // the process's name ("vantrel"); empty when it cannot be read
  bool sameProgram = false;  // it runs this executable, or one of the same name
  // It is the service of the home folder asked about: on Linux it holds that folder's instance lock
  // file open; on Windows (one instance per computer) it runs this executable.
  bool thisService = false;
};

// The process listening on `port` (any local address), when it can be found; nothing when no
// process of this machine that we may look at listens there. `instanceLock`: the home folder's
// instance lock file (see TSingleInstance).
std::optional<TPortHolder> FindPortHolder(std::uint16_t port, const std::filesystem::path& instanceLock);

}  // namespace vantrel::os
