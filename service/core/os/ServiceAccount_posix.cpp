/*
 * Finds or creates a POSIX account, tests whether its ids may pass through the folders above a
 * path, and changes the ownership of a tree. FindAccount supplies the uid and gid that CanReach
 * compares with each folder's stat and GiveFolderTo passes to lchown. CreateSystemAccount returns
 * no ids, so a lookup has to follow it.
 */
#include "service/core/os/ServiceAccount.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace vantrel::os {

namespace fs = std::filesystem;

bool ServiceHasOwnAccount() { return true; }

std::optional<TAccount> FindAccount(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The strings in entry point into buffer, which ends with this call, so only the numeric ids are
  // taken from it.
  return TAccount{name, found->pw_uid, found->pw_gid};
}

bool CreateSystemAccount(const std::string& name, const fs::path& home, std::string& error) {
  std::vector<std::string> words{"useradd",          "--system", "--user-group", "--no-create-home",
                                 "--home-dir",       home.string(), "--shell",   "/usr/sbin/nologin",
                                 "--comment",        "vantrel service", name};
  // These pointers lead into the strings of words, so words must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawnError = ::posix_spawnp(&pid, "useradd", nullptr, nullptr, argv.data(), environ);
  if (spawnError != 0) {
    error = fmt::format("cannot run useradd: {}", std::strerror(spawnError));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = fmt::format("cannot wait for useradd: {}", std::strerror(errno));
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child ended by a signal has no exit status; it is reported as 128 plus the signal, so
    // signal 9 gives 137.
    error = fmt::format("useradd {} failed (exit status {})", name,
                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return false;
  }
  return true;
}

bool CanReach(const TAccount& account, const fs::path& folder, fs::path& blocker) {
  if (account.uid == 0) return true;
  fs::path above = folder.parent_path();
  std::vector<fs::path> chain;
  // For /srv/app/data this collects /srv/app, /srv and /; the root is its own parent, so without
  // the break the loop would not end.
  for (fs::path p = above; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0) continue;  // a folder still to be made is made reachable
    // Just one class counts: an owner without the execute bit is blocked even when others have it.
    const mode_t right = st.st_uid == account.uid ? S_IXUSR : st.st_gid == account.gid ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & right) == 0) {
      blocker = *it;
      return false;
    }
  }
  return true;
}

bool GiveFolderTo(const fs::path& folder, const TAccount& account, std::string& error) {
  const auto give = [&](const fs::path& path) {
    if (::lchown(path.c_str(), account.uid, account.gid) == 0) return true;
    error = fmt::format("cannot give {} to {}: {}", path.string(), account.name, std::strerror(errno));
    return false;
  };
  if (!give(folder)) return false;
  std::error_code ec;
  // Symbolic links are not followed: only what lies below the folder changes hands.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!give(it->path())) return false;
  }
  // An error while opening or advancing also ends the loop, so ec tells a broken walk from a
  // finished one.
  if (ec) {
    error = fmt::format("cannot walk {}: {}", folder.string(), ec.message());
    return false;
  }
  return true;
}

}  // namespace vantrel::os
