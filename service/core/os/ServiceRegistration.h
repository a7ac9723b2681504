// Registering the service with the system's service manager and removing it again (`vantrel
// --install` / `--uninstall`). One implementation per platform (ServiceRegistration_posix.cpp
// here: a systemd unit file). The manager itself is reloaded only when it runs on this machine
// and the registration went into its own folder, so that a registration written into any other
// folder (as tests do) never reaches the running system. Called on the main thread of a
// short-lived process; nothing here keeps state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::os {

struct TServiceDefinition {
  std::string name;                     // the service's name; the unit is "<name>.service"
  std::string description;              // one line for people
  std::filesystem::path executable;     // absolute
  std::vector<std::string> arguments;   // passed after the executable
  std::filesystem::path workingFolder;  // absolute; empty: the manager's default
  // The account it runs as. Set: the unit runs it as that account with the one privilege it needs
  // (CAP_SYS_TIME, to set the clock) and a sandbox in which only the working folder is writable.
  // Empty: as root, unconfined.
  std::string user;
};

// The folder the system's service manager reads registrations from: /etc/systemd/system.
std::filesystem::path DefaultServiceFolder();

// The absolute path of the running executable; empty when it cannot be found.
std::filesystem::path CurrentExecutable();

// The registration text for `definition` (a systemd unit: Type=notify, restarted on failure,
// wanted by multi-user.target; with a user, confined as said above). False with `error` when a value cannot be written into it.
bool ServiceDefinitionText(const TServiceDefinition& definition, std::string& text, std::string& error);

// Writes a unit file (0644) in one durable step: a temporary file beside `path`, written and
// flushed to disk, renamed over `path`, and the rename flushed, so that neither the manager nor a
// power cut ever meets an empty or partial unit. Throws std::system_error on failure.
void WriteUnitFile(const std::filesystem::path& path, const std::string& text);

// Writes the registration into `folder` (replacing one that is there) in one step, then, when the
// manager runs and `folder` is its own, reloads it and enables the service to start at boot.
// `done` gets one line for people per step taken or not taken; false with `error` when a step
// failed (the steps before it stay done).
bool InstallService(const TServiceDefinition& definition, const std::filesystem::path& folder,
                    std::vector<std::string>& done, std::string& error);

// Removes the registration of service `name` from `folder`; when the manager runs and `folder` is
// its own, first stops the service and disables it, and reloads the manager afterwards. False with
// `error` when there is no registration to remove or a step failed.
bool UninstallService(const std::string& name, const std::filesystem::path& folder,
                      std::vector<std::string>& done, std::string& error);

}  // namespace vantrel::os
