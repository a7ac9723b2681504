/*
 * Answers the account calls without touching the system: a non-empty name is accepted with ids 0,
 * and creating, reaching and handing over succeed at once, leaving error and blocker unchanged.
 */
#include "service/core/os/ServiceAccount.h"

namespace vantrel::os {

bool ServiceHasOwnAccount() { return false; }

std::optional<TAccount> FindAccount(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return TAccount{name, 0, 0};
}

bool CreateSystemAccount(const std::string&, const std::filesystem::path&, std::string&) { return true; }

bool CanReach(const TAccount&, const std::filesystem::path&, std::filesystem::path&) { return true; }

bool GiveFolderTo(const std::filesystem::path&, const TAccount&, std::string&) { return true; }

}  // namespace vantrel::os
