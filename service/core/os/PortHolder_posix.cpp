#include "service/core/os/PortHolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vantrel::os {

namespace {

namespace fs = std::filesystem;

constexpr const char* kListenState = "0A";

// The socket inodes listening on `port` in one of the kernel's tables.
void ListeningInodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

// The executable a process runs; a program replaced on disk since (a new build, an upgrade) reads
// with " (deleted)" after its path, which is dropped.
fs::path ExecutableOf(const fs::path& link) {
  std::error_code ec;
  std::string path = fs::read_symlink(link, ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether process folder `process` has `file` open.
bool HoldsOpen(const fs::path& process, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError) == file && !linkError) return true;
  }
  return false;
}

}  // namespace

std::optional<TPortHolder> FindPortHolder(std::uint16_t port, const std::filesystem::path& instanceLock) {
  try {
    std::set<std::string> inodes;
    ListeningInodes("/proc/net/tcp", port, inodes);
    ListeningInodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path self = ExecutableOf("/proc/self/exe");
    const std::string selfName = FirstLine("/proc/self/comm");
    for (const auto& process : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied, ec)) {
      const std::string pid = process.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fdError;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(fd.path(), linkError).string();
        if (linkError || target.rfind("socket:[", 0) != 0) continue;
        if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
        TPortHolder holder;
        holder.pid = std::strtoll(pid.c_str(), nullptr, 10);
        holder.name = FirstLine(process.path() / "comm");
        // The same executable, or one of the same name (the service of another build or package).
        const fs::path exe = ExecutableOf(process.path() / "exe");
        holder.sameProgram = (!exe.empty() && exe == self) || (!holder.name.empty() && holder.name == selfName);
        std::error_code lockError;
        const fs::path lock = fs::weakly_canonical(instanceLock, lockError);
        holder.thisService = holder.sameProgram && !lockError && HoldsOpen(process.path(), lock);
        return holder;
      }
    }
  } catch (...) {
    // Who holds the port only adds to the message of a port in use: not knowing is the answer.
  }
  return std::nullopt;
}

}  // namespace vantrel::os
