// The system account the installed service runs as: looking it up, creating it (a system account
// without a login), checking it can reach its home folder, and giving it that folder. Called on the
// main thread of the short-lived `vantrel --install` process; nothing here keeps state.
// On Windows the service runs as LocalSystem, which every folder of a site's computer lets in: the
// account is taken as it is named, nothing is made and no folder changes hands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::os {

struct TAccount {
  std::string name;
  std::uint32_t uid = 0;  // POSIX user and primary group ids (0 on Windows)
  std::uint32_t gid = 0;
};

// Whether the installed service runs as an account of its own that is given its home folder
// (POSIX); false where it runs as the system's own service account (Windows: LocalSystem).
bool ServiceHasOwnAccount();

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
