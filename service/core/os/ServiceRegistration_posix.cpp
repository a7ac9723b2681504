#include "service/core/os/ServiceRegistration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vantrel::os {

namespace {

constexpr const char* kWantedBy = "multi-user.target";
// Long enough that a service failing at once does not spin, short enough that the meters' link
// comes back quickly after a crash.
constexpr const char* kRestartSec = "5s";

bool HasControlCharacter(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Unit names: letters, digits and ":-_.\" (we leave out "\", which systemd uses for escapes).
bool IsValidUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// User names as useradd takes them: a letter or "_" first, then letters, digits, "_", "-" and ".",
// at most 32 characters.
bool IsValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// "%" starts a specifier in most unit settings; "%%" is a plain "%".
std::string EscapeSpecifiers(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of ExecStart=: specifiers and "$" variables escaped; quoted (with C escapes) when it
// holds anything beyond plain path characters.
std::string ExecWord(std::string_view word) {
  bool plain = !word.empty();
  for (const unsigned char c : word) {
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("/._-+,:=@%$", static_cast<char>(c)) != nullptr;
    if (!ok) plain = false;
  }
  std::string out;
  if (!plain) out += '"';
  for (const char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

// A path written into the unit as it is: absolute, on one line, without the backslash that some
// settings would read as an escape.
void CheckPath(const std::filesystem::path& path, const char* what) {
  const std::string text = path.string();
  if (!path.is_absolute())
    throw std::invalid_argument(fmt::format("the {} {} is not an absolute path", what, text));
  if (HasControlCharacter(text) || text.find('\\') != std::string::npos) {
    throw std::invalid_argument(
        fmt::format("the {} {} holds a character a unit file cannot carry", what, text));
  }
}

// Whether `folder` lies in one of the folders ProtectHome= hides.
bool InHomeFolders(const std::filesystem::path& folder) {
  for (const char* hidden : {"/home", "/root", "/run/user"}) {
    const std::filesystem::path base(hidden);
    const auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
    if (b == base.end()) return true;
  }
  return false;
}

// The service faces the internet: it runs as its own account with CAP_SYS_TIME alone (the
// platform's heartbeat sets the clock), sees the file system read-only but for its home folder, and
// can reach nothing of the kernel it does not use. Not ProtectClock=, which would take away the
// clock it is there to set.
std::string SandboxText(const TServiceDefinition& d) {
  if (!IsValidUserName(d.user)) throw std::invalid_argument(fmt::format("\"{}\" is not a valid user name", d.user));
  if (d.workingFolder.empty()) throw std::invalid_argument("a service run as a user needs its working folder");
  // A path list: a path with a space or a quote is quoted (C escapes inside), specifiers escaped.
  std::string home = EscapeSpecifiers(d.workingFolder.string());
  if (home.find_first_of(" \t\"'") != std::string::npos) {
    std::string quoted = "\"";
    for (const char c : home) {
      if (c == '"') quoted += '\\';
      quoted += c;
    }
    home = quoted + "\"";
  }
  std::string text = fmt::format(
      "User={}\n"
      "Group={}\n"
      "AmbientCapabilities=CAP_SYS_TIME\n"
      "CapabilityBoundingSet=CAP_SYS_TIME\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths={}\n"
      "PrivateTmp=yes\n",
      d.user, d.user, home);
  // The home folder below /home, /root or /run/user would be hidden with them.
  if (!InHomeFolders(d.workingFolder)) text += "ProtectHome=yes\n";
  text +=
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "PrivateMounts=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service @clock\n"
      "SystemCallErrorNumber=EPERM\n"
      "UMask=0027\n";
  return text;
}

std::string UnitText(const TServiceDefinition& d) {
  if (!IsValidUnitName(d.name))
    throw std::invalid_argument(fmt::format("\"{}\" is not a valid service name", d.name));
  if (d.description.empty() || HasControlCharacter(d.description)) {
    throw std::invalid_argument("the description must be one line of text");
  }
  CheckPath(d.executable, "executable");
  std::string exec = ExecWord(d.executable.string());
  for (const std::string& argument : d.arguments) {
    if (HasControlCharacter(argument)) throw std::invalid_argument("an argument holds a control character");
    exec += ' ';
    exec += ExecWord(argument);
  }
  std::string text = fmt::format(
      "# Written by vantrel --install; vantrel --uninstall removes it.\n"
      "[Unit]\n"
      "Description={}\n"
      // The service listens on every address and reconnects to the platform by itself; it only
      // needs the network stack, not a configured network.
      "After=network.target\n"
      "\n"
      "[Service]\n"
      // The service reports READY=1 once its start has succeeded and STOPPING=1 when it stops.
      "Type=notify\n"
      "ExecStart={}\n",
      EscapeSpecifiers(d.description), exec);
  if (!d.workingFolder.empty()) {
    CheckPath(d.workingFolder, "working folder");
    // Crash reports are written below the current folder: keep them in the home folder, not in "/".
    text += fmt::format("WorkingDirectory={}\n", EscapeSpecifiers(d.workingFolder.string()));
  }
  if (!d.user.empty()) text += SandboxText(d);
  text += fmt::format(
      "Restart=on-failure\n"
      "RestartSec={}\n"
      "\n"
      "[Install]\n"
      "WantedBy={}\n",
      kRestartSec, kWantedBy);
  return text;
}

void WriteAll(int fd, const std::string& text, const std::filesystem::path& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Writes a temporary file beside `path`, makes it durable and renames it over `path`, so the
// manager (or a power cut) never meets half a unit.
void WriteUnitFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
  // Closed on every way out; removed on every way out but the rename into place.
  struct TTemporary {
    int fd;
    const std::filesystem::path& path;
    bool renamed = false;
    void Close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~TTemporary() {
      Close();
      if (!renamed) ::unlink(path.c_str());
    }
  } file{fd, temporary};
  WriteAll(fd, text, temporary);
  // Unit files are read by everyone who asks systemd about the service, whatever the umask.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  }
  file.Close();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot rename to " + path.string());
  }
  file.renamed = true;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename itself; a failure here changes nothing the caller could act on
    ::close(dir);
  }
}

namespace {

// Runs `systemctl ARGS...` with this process's standard output and error; throws unless it exits 0.
void RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string command = "systemctl";
  for (const std::string& arg : args) command += " " + arg;
  pid_t pid = 0;
  const int spawnError = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  if (spawnError != 0) throw std::system_error(spawnError, std::generic_category(), "cannot run " + command);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for " + command);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed (exit status {})", command,
                                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
}

void CheckFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw std::runtime_error("the unit folder " + folder.string() + " does not exist");
  }
}

// Whether systemd runs here (the test sd_booted makes: /run/systemd/system exists) and `folder` is
// its own unit folder. Only then is systemd asked to reload or enable anything.
enum class TManager { NotRunning, OtherFolder, Manages };

TManager ManagerFor(const std::filesystem::path& folder) {
  if (sd_booted() <= 0) return TManager::NotRunning;
  std::error_code ec;
  return std::filesystem::equivalent(folder, DefaultServiceFolder(), ec) ? TManager::Manages
                                                                         : TManager::OtherFolder;
}

void RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || ec) {
    throw std::runtime_error(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  }
}

std::string NotUnitFolderText(const std::filesystem::path& folder) {
  return fmt::format("{} is not systemd's unit folder ({}): systemd was not reloaded", folder.string(),
                     DefaultServiceFolder().string());
}

std::filesystem::path UnitPath(const std::filesystem::path& folder, const std::string& name) {
  return folder / (name + ".service");
}

}  // namespace

std::filesystem::path DefaultServiceFolder() {
  return "/etc/systemd/system";
}

std::filesystem::path CurrentExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
}

bool ServiceDefinitionText(const TServiceDefinition& definition, std::string& text, std::string& error) {
  try {
    text = UnitText(definition);
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

bool InstallService(const TServiceDefinition& definition, const std::filesystem::path& folder,
                    std::vector<std::string>& done, std::string& error) {
  try {
    const std::string text = UnitText(definition);
    CheckFolder(folder);
    const std::string unitName = definition.name + ".service";
    const auto path = UnitPath(folder, definition.name);
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    WriteUnitFile(path, text);
    done.push_back(fmt::format("{} unit {}", existed ? "replaced" : "wrote", path.string()));
    switch (ManagerFor(folder)) {
      case TManager::NotRunning:
        done.push_back(fmt::format(
            "systemd is not running here: the unit was written, but nothing was reloaded and the service was "
            "not enabled (once systemd runs: systemctl daemon-reload && systemctl enable {})",
            unitName));
        break;
      case TManager::OtherFolder:
        done.push_back(NotUnitFolderText(folder));
        break;
      case TManager::Manages:
        RunSystemctl({"daemon-reload"});
        done.push_back("reloaded systemd (systemctl daemon-reload)");
        RunSystemctl({"enable", unitName});
        done.push_back(fmt::format("enabled {}: it starts at boot (systemctl enable)", unitName));
        done.push_back(fmt::format("start it now with: systemctl start {}", unitName));
        break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

bool UninstallService(const std::string& name, const std::filesystem::path& folder,
                      std::vector<std::string>& done, std::string& error) {
  try {
    if (!IsValidUnitName(name))
      throw std::invalid_argument(fmt::format("\"{}\" is not a valid service name", name));
    CheckFolder(folder);
    const std::string unitName = name + ".service";
    const auto path = UnitPath(folder, name);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      throw std::runtime_error(
          fmt::format("service {} is not installed: there is no unit {}", name, path.string()));
    }
    const TManager manager = ManagerFor(folder);
    if (manager == TManager::Manages) {
      RunSystemctl({"disable", "--now", unitName});
      done.push_back(fmt::format("stopped and disabled {} (systemctl disable --now)", unitName));
    } else {
      // An enable done while systemd was not running leaves its link; it would dangle.
      const auto link = folder / (std::string(kWantedBy) + ".wants") / unitName;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
        RemoveFile(link);
        done.push_back("removed " + link.string());
      }
    }
    RemoveFile(path);
    done.push_back("removed unit " + path.string());
    switch (manager) {
      case TManager::NotRunning:
        done.push_back("systemd is not running here: the unit was removed, but nothing was reloaded");
        break;
      case TManager::OtherFolder:
        done.push_back(NotUnitFolderText(folder));
        break;
      case TManager::Manages:
        RunSystemctl({"daemon-reload"});
        done.push_back("reloaded systemd (systemctl daemon-reload)");
        break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();  // the command that asked (--install, --uninstall, Kestrin) says it
    return false;
  }
}

}  // namespace vantrel::os
