// The system account the installed service runs as: looking it up, creating it (a system account
// without a login), checking it can reach its home folder, and giving it that folder. Called on the
// main thread of the short-lived `vantrel --install` process; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::os {

struct TAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
};

// The account of this name; nothing when there is none.
std::optional<TAccount> FindAccount(const std::string& name);

// Creates a system account `name` (its own group, no login shell, `home` as its home folder, which
// is not created) with useradd. False with `error` when useradd fails.
bool CreateSystemAccount(const std::string& name, const std::filesystem::path& home, std::string& error);

// Whether `account` may pass through every folder above `folder` (the execute right of the owner,
// the group or others, whichever applies to it). False with the first folder in the way.
bool CanReach(const TAccount& account, const std::filesystem::path& folder, std::filesystem::path& blocker);

// Gives `folder` and everything below it to the account (symbolic links themselves, never what
// they point to). False with `error` at the first entry that cannot be changed.
bool GiveFolderTo(const std::filesystem::path& folder, const TAccount& account, std::string& error);

}  // namespace vantrel::os
