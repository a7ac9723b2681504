/*
 * Carries out service requests through unit files and calls to systemd's manager on the system
 * bus. Start, stop and query each open a connection and let UnitState fold three unit properties
 * into one state code, which decides what follows; installing, removing and describing work on the
 * unit file in the unit folder. Helpers report failure by throwing, and the public routines catch
 * it, so callers get false, kStateUnknown or a reason text. Start and stop return once systemd has
 * taken the job, not when it has finished, so the outcome has to be queried.
 */
#include "manager/SystemdServiceControl.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "manager/UnitState.h"
#include "service/core/LogFile.h"
#include "service/core/os/ServiceRegistration.h"

namespace vantrel::manager {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Flushes before closing, so a message still queued on the connection goes out before it is
// dropped.
struct TBusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using TBus = std::unique_ptr<sd_bus, TBusCloser>;

struct TMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using TMessage = std::unique_ptr<sd_bus_message, TMessageUnref>;

// Not copyable because sd-bus may allocate the strings inside the error: two copies would free
// them twice.
struct TBusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  TBusError() = default;
  TBusError(const TBusError&) = delete;
  TBusError& operator=(const TBusError&) = delete;
  ~TBusError() { sd_bus_error_free(&error); }
  // Prefers the text the bus sent; a failure without one falls back to errno. sd-bus returns
  // negative errno values, hence the sign change: r = -13 is looked up as 13, "Permission denied".
  std::string Text(int r) const {
    if (error.message != nullptr) return error.message;
    return std::strerror(-r);
  }
};

struct TFreeChars {
  void operator()(char* text) const { std::free(text); }
};

TBus OpenBus() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) throw std::runtime_error(std::string("cannot connect to the system bus: ") + std::strerror(-r));
  return TBus(bus);
}

std::string UnitName(const std::string& name) { return name + ".service"; }

// A call to systemd's manager object with the arguments of `types`; throws with systemd's reason.
template <typename... Args>
TMessage CallManager(sd_bus* bus, const char* method, const char* types, Args... args) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  // The arguments pass through C varargs, so nothing converts them to fit `types`: "ss" needs two
  // char pointers, which is why callers pass c_str() and not a std::string.
  const int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method, &error.error, &reply,
                                   types, args...);
  if (r < 0) throw std::runtime_error(std::string(method) + " failed: " + error.Text(r));
  return TMessage(reply);
}

std::string UnitProperty(sd_bus* bus, const std::string& objectPath, const char* property) {
  TBusError error;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kDestination, objectPath.c_str(), kUnitInterface, property,
                                           &error.error, &value);
  if (r < 0) throw std::runtime_error(std::string("cannot read ") + property + ": " + error.Text(r));
  // The caller owns `value`. The temporary owner frees it at the end of this statement, after the
  // returned string has copied the text.
  return std::unique_ptr<char, TFreeChars>(value).get();
}

// The unit's state code (0 for a unit systemd cannot find).
TServiceStat UnitState(sd_bus* bus, const std::string& name) {
  // LoadUnit answers for units that are not loaded yet too (their LoadState tells).
  TMessage reply = CallManager(bus, "LoadUnit", "s", UnitName(name).c_str());
  const char* path = nullptr;
  const int r = sd_bus_message_read(reply.get(), "o", &path);
  if (r < 0) throw std::runtime_error(std::string("LoadUnit gave no unit: ") + std::strerror(-r));
  // `path` points into the reply's own memory, so it is copied for use apart from the message.
  const std::string objectPath = path;
  const std::string load = UnitProperty(bus, objectPath, "LoadState");
  const std::string active = UnitProperty(bus, objectPath, "ActiveState");
  const std::string sub = UnitProperty(bus, objectPath, "SubState");
  // The status holds views of the three local strings, which live until the call returns. For
  // example, "loaded", "active", "exited" gives kStateStopped.
  return StateFromUnit({load, active, sub});
}

// Whether systemd runs here and reads its units from `folder`: only then is it asked to reload.
bool ManagedBySystemd(const std::filesystem::path& folder) {
  // With `ec`, a folder that cannot be compared counts as a different one and does not throw.
  // sd_booted() is negative on error, so only a positive answer means systemd.
  std::error_code ec;
  return sd_booted() > 0 && std::filesystem::equivalent(folder, os::DefaultServiceFolder(), ec);
}

// "%" starts a specifier in unit settings; "%%" is a plain "%".
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

TSystemdServiceControl::TSystemdServiceControl(std::filesystem::path unitFolder, std::filesystem::path serviceHome,
                                               THSLog* log)
    : fUnitFolder(std::move(unitFolder)), fHome(std::move(serviceHome)), fLog(log) {}

// Returns false in every case, so a catch block can log and return in one statement.
bool TSystemdServiceControl::Fail(const char* routine, const std::string& what) {
  WriteLogF(fLog, TQLogLevel::llMessage, "TSystemdServiceControl.{} Err - {}", routine, what);
  return false;
}

bool TSystemdServiceControl::InstallServices(const std::string& name, const std::string& displayName,
                                             const std::filesystem::path& executable) {
  try {
    std::error_code ec;
    // If the check itself fails, exists() gives false and the attempt goes on to InstallService.
    if (std::filesystem::exists(fUnitFolder / UnitName(name), ec)) {
      throw std::runtime_error("service " + name + " is registered already");
    }
    // The unit `vantrel --install` writes: the executable with --home, started in its home folder.
    os::TServiceDefinition definition;
    definition.name = name;
    definition.description = displayName;  // until WriteDescription gives the text for people
    // Relative paths are resolved against this process's current folder now, since systemd will
    // not start the service from there. The home is also tidied by text alone: "/srv/a/../b"
    // becomes "/srv/b".
    definition.executable = std::filesystem::absolute(executable);
    definition.workingFolder = std::filesystem::absolute(fHome).lexically_normal();
    definition.arguments = {"--home", definition.workingFolder.string()};
    std::vector<std::string> done;
    std::string error;
    if (!os::InstallService(definition, fUnitFolder, done, error)) throw std::runtime_error(error);
    return true;
  } catch (const std::exception& e) {
    return Fail("InstallServices", e.what());
  }
}

bool TSystemdServiceControl::StartServices(const std::string& name) {
  try {
    TBus bus = OpenBus();
    const TServiceStat state = UnitState(bus.get(), name);
    // Refuses missing and masked units as well as running or changing ones. A failed unit counts
    // as stopped, so it can be started again.
    if (state != kStateStopped) {
      throw std::runtime_error("service " + name + " is not stopped (state " + std::to_string(state) + ")");
    }
    // "replace" lets this job displace a conflicting one already queued for the unit.
    CallManager(bus.get(), "StartUnit", "ss", UnitName(name).c_str(), "replace");
    return true;
  } catch (const std::exception& e) {
    return Fail("StartServices", e.what());
  }
}

bool TSystemdServiceControl::StopServices(const std::string& name) {
  try {
    TBus bus = OpenBus();
    const TServiceStat state = UnitState(bus.get(), name);
    // Start-pending is accepted too: it covers the wait before an automatic restart, so a service
    // that keeps failing can still be stopped.
    if (state != kStateRunning && state != kStateStartPending) {
      throw std::runtime_error("service " + name + " is not running (state " + std::to_string(state) + ")");
    }
    CallManager(bus.get(), "StopUnit", "ss", UnitName(name).c_str(), "replace");
    return true;
  } catch (const std::exception& e) {
    return Fail("StopServices", e.what());
  }
}

TServiceStat TSystemdServiceControl::QueryServiceState(const std::string& name) {
  try {
    TBus bus = OpenBus();
    const TServiceStat state = UnitState(bus.get(), name);
    // Forgetting the reason after a success means the same failure is logged again if it returns
    // later.
    fLastQueryError.clear();
    return state;
  } catch (const std::exception& e) {
    if (fLastQueryError != e.what()) {
      fLastQueryError = e.what();
      Fail("QueryServiceState", e.what());
    }
    // A missing or masked unit gives this code too; only the log tells a failed query apart.
    return kStateUnknown;
  }
}

bool TSystemdServiceControl::UnInstallServices(const std::string& name) {
  try {
    if (sd_booted() > 0) {
      try {
        TBus bus = OpenBus();
        // Asked without the state test of StopServices, so a stop is tried whatever the unit is
        // doing.
        CallManager(bus.get(), "StopUnit", "ss", UnitName(name).c_str(), "replace");
      } catch (const std::exception&) {
        // a unit that does not run is removed all the same
      }
    }
    // Disables and deletes the unit and has systemd reload, as `vantrel --uninstall` does.
    std::vector<std::string> done;
    std::string error;
    if (!os::UninstallService(name, fUnitFolder, done, error)) throw std::runtime_error(error);
    return true;
  } catch (const std::exception& e) {
    return Fail("UnInstallServices", e.what());
  }
}

bool TSystemdServiceControl::WriteDescription(const std::string& name, const std::string& description) {
  try {
    // Unsigned, so UTF-8 bytes pass: as a signed char 0xE6 would be -26 and fail the test below. A
    // line break must not pass, as it would end the setting and make the rest a unit line of its
    // own.
    for (const unsigned char c : description) {
      if (c < 0x20 || c == 0x7F) throw std::invalid_argument("the description must be one line");
    }
    const auto path = fUnitFolder / UnitName(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("service " + name + " is not registered (no " + path.string() + ")");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::string rewritten;
    bool replaced = false;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // `end` lies past the newline, so each copied line keeps its own. In
      // "[Unit]\nDescription=a\n" the lines are 0 to 7 and 7 to 21; a last line without a newline
      // ends at the text's size.
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string_view line(text.data() + start, end - start);
      // Only the first match is replaced; later ones and all other lines are copied byte for byte.
      if (!replaced && line.starts_with("Description=")) {
        rewritten += "Description=" + EscapeSpecifiers(description) + "\n";
        replaced = true;
      } else {
        rewritten += line;
      }
      start = end;
    }
    // Thrown before anything is written, so the unit file stays as it was.
    if (!replaced) throw std::runtime_error(path.string() + " has no Description=");
    // As `vantrel --install` writes it: flushed to disk before it replaces the unit.
    os::WriteUnitFile(path, rewritten);
    // systemd keeps the settings it has loaded until told to reload. The file is already replaced
    // here, so a failed reload returns false with the new description on disk.
    if (ManagedBySystemd(fUnitFolder)) {
      TBus bus = OpenBus();
      CallManager(bus.get(), "Reload", "");
    }
    return true;
  } catch (const std::exception& e) {
    return Fail("WriteDescription", e.what());
  }
}

bool TSystemdServiceControl::CheckAccess(std::string& reason) {
  if (sd_booted() <= 0) {
    reason = "systemd is not the init system here";
    return false;
  }
  if (::geteuid() != 0) {
    reason = "managing system services needs root (kestrin runs as user " + std::to_string(::geteuid()) + ")";
    return false;
  }
  try {
    // The connection is closed again at the end of this statement; only whether it opens matters.
    OpenBus();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

}  // namespace vantrel::manager
