/*
 * Manages services without an init system: each registration is a small text file of key=value
 * lines, and the process is launched and signalled directly. A registration has to exist before a
 * service can be started, stopped, described or removed, so those operations load the record
 * first. The running state is not stored in the record; it is worked out from the state file in
 * the service's home, a check that the process exists, and a start remembered in memory until the
 * process reports. Helpers throw, and the public operations turn exceptions into a log line and a
 * plain failure result.
 */
#include "manager/LocalServiceControl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "manager/ServiceProcess.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceStateFile.h"

namespace vantrel::manager {

namespace {

constexpr const char* kRecordExtension = ".record";
// A record is a few hundred bytes; anything much larger is not ours.
constexpr std::uintmax_t kMaxRecordSize = 64 * 1024;

// Names become file names: letters, digits and "-_.:" only.
void CheckName(const std::string& name) {
  // Without a slash a name cannot point outside the registry folder. The limit leaves room for the
  // endings: 200 characters plus ".record.tmp" make 211, below the 255 bytes that Linux file
  // systems commonly allow.
  bool ok = !name.empty() && name.size() <= 200 && name != "." && name != "..";
  for (const char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == ':');
  }
  if (!ok) throw std::invalid_argument("\"" + name + "\" is not a valid service name");
}

// A record holds one key per line, so a line break inside a value would start a new line that
// could be read as another key. The loop uses unsigned char so that UTF-8 bytes from 0x80 up count
// as large numbers and pass.
void CheckValue(const std::string& value, const char* what) {
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) throw std::invalid_argument(std::string("the ") + what + " must be one line");
  }
}

// The cast is right only while both types number the states alike; a change to one enumeration
// must be made in the other.
TServiceStat CodeOf(TServiceState state) { return static_cast<TServiceStat>(state); }

}  // namespace

TLocalServiceControl::TLocalServiceControl(std::filesystem::path registryFolder, std::filesystem::path serviceHome,
                                           THSLog* log)
    : fRegistry(std::move(registryFolder)), fHome(std::move(serviceHome)), fLog(log) {}

// Does not check the name itself: callers must have passed it through CheckName, which ReadRecord
// does first.
std::filesystem::path TLocalServiceControl::RecordPath(const std::string& name) const {
  return fRegistry / (name + kRecordExtension);
}

// Returns false so that a catch block can log and report failure in one statement.
bool TLocalServiceControl::Fail(const char* routine, const std::string& what) {
  WriteLogF(fLog, TQLogLevel::llMessage, "TLocalServiceControl.{} Err - {}", routine, what);
  return false;
}

// Returns false only when there is no file; a file that is unreadable, too large or incomplete
// throws, so damage is not mistaken for "not registered". The caller's record is changed only on
// success.
bool TLocalServiceControl::ReadRecord(const std::string& name, TRecord& record) const {
  CheckName(name);
  const auto path = RecordPath(name);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, because status() may set ec for a missing file too, and that case is a
  // normal answer here.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) throw std::runtime_error("cannot look at " + path.string() + ": " + ec.message());
  if (std::filesystem::file_size(path, ec) > kMaxRecordSize || ec) {
    throw std::runtime_error(path.string() + " is not a service record");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  TRecord found;
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first '=', so a value may itself contain that sign. Lines without one
    // and unknown keys are skipped, and a repeated key takes its last value.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "name") found.name = std::move(value);
    else if (key == "display") found.displayName = std::move(value);
    else if (key == "executable") found.executable = value;
    else if (key == "home") found.home = value;
    else if (key == "description") found.description = std::move(value);
  }
  // The name inside must match the one asked for, so a record file copied or renamed by hand is
  // refused. Display name and description may be empty.
  if (found.name != name || found.executable.empty() || found.home.empty()) {
    throw std::runtime_error(path.string() + " is not a complete service record");
  }
  record = std::move(found);
  return true;
}

TLocalServiceControl::TRecord TLocalServiceControl::RequireRecord(const std::string& name) const {
  TRecord record;
  if (!ReadRecord(name, record)) throw std::runtime_error("service " + name + " is not registered");
  return record;
}

void TLocalServiceControl::WriteRecord(const TRecord& record) const {
  CheckValue(record.displayName, "display name");
  CheckValue(record.executable.string(), "executable");
  CheckValue(record.home.string(), "home folder");
  CheckValue(record.description, "description");
  std::filesystem::create_directories(fRegistry);
  const auto path = RecordPath(record.name);
  // The temporary file lies in the same folder as the record, so the rename stays within one file
  // system, where it replaces the target atomically.
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "name=" << record.name << "\ndisplay=" << record.displayName << "\nexecutable="
        << record.executable.string() << "\nhome=" << record.home.string() << "\ndescription="
        << record.description << "\n";
    // Closed before the test so that an error met while flushing the last bytes is seen too,
    // before the old record is replaced.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // Replaced in one step: a query never meets half a record.
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Sets pid to the live process, or to 0 when the service counts as stopped. Example: a start
// launches process 500 while the file still says Stopped for 412, so the answer is start pending
// with pid 500. Once the file names 500 as active, its reported state is returned and the pending
// start is forgotten. If 500 ends first, the answer is stopped.
TServiceStat TLocalServiceControl::StateOf(const TRecord& record, int& pid) {
  pid = 0;
  const std::string exeName = record.executable.filename().string();
  TServiceStateRecord reported;
  std::string error;
  const bool haveReport = TServiceStateFile(TServiceStateFile::PathInHome(record.home)).Read(reported, error);
  const bool reportActive = haveReport && reported.state != TServiceState::Stopped;
  // An active report is believed only if its process still runs, since a process that was killed
  // leaves its last state in the file. The executable's name goes along because the system reuses
  // process numbers.
  if (reportActive && ProcessRuns(static_cast<int>(reported.pid), exeName)) {
    if (fPending && fPending->pid == static_cast<int>(reported.pid)) fPending.reset();
    pid = static_cast<int>(reported.pid);
    return CodeOf(reported.state);
  }
  // Between our start and the process's first report the file still tells of an earlier run.
  if (fPending && fPending->name == record.name) {
    const bool reportedByIt = haveReport && static_cast<int>(reported.pid) == fPending->pid;
    if (!reportedByIt && ProcessRuns(fPending->pid, exeName)) {
      pid = fPending->pid;
      return kStateStartPending;
    }
    fPending.reset();
  }
  // Never run, stopped, or ended without saying so: registered and not running.
  return kStateStopped;
}

bool TLocalServiceControl::SendStop(const TRecord& record, std::string& error) {
  int pid = 0;
  const TServiceStat state = StateOf(record, pid);
  if (pid == 0) {
    error = "service " + record.name + " is not running";
    return false;
  }
  if (state == kStateStopPending) return true;  // already asked
  // SIGTERM asks the process to end and does not wait, so true means the request was made, not
  // that the service has stopped.
  if (::kill(pid, SIGTERM) != 0) {
    error = "cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TLocalServiceControl::InstallServices(const std::string& name, const std::string& displayName,
                                           const std::filesystem::path& executable) {
  try {
    TRecord record;
    // A damaged record makes ReadRecord throw, so it blocks registration as well and is not
    // overwritten.
    if (ReadRecord(name, record)) throw std::runtime_error("service " + name + " is registered already");
    record.name = name;
    record.displayName = displayName;
    // Stored as absolute paths, so later operations do not depend on the folder the manager was
    // started from.
    record.executable = std::filesystem::absolute(executable);
    record.home = std::filesystem::absolute(fHome).lexically_normal();
    WriteRecord(record);
    return true;
  } catch (const std::exception& e) {
    return Fail("InstallServices", e.what());
  }
}

bool TLocalServiceControl::StartServices(const std::string& name) {
  try {
    const TRecord record = RequireRecord(name);
    int pid = 0;
    const TServiceStat state = StateOf(record, pid);
    // Pending states are refused as well as running ones, so a second start during start-up does
    // not launch a second process.
    if (state != kStateStopped) {
      throw std::runtime_error("service " + name + " is not stopped (state " + std::to_string(state) + ")");
    }
    std::filesystem::create_directories(record.home);
    std::string error;
    // The home passed on the command line is the one StateOf looks in for the state file.
    if (!LaunchDetached(record.executable, {"--home", record.home.string()}, record.home, pid, error)) {
      throw std::runtime_error(error);
    }
    fPending = TPendingStart{name, pid};
    return true;
  } catch (const std::exception& e) {
    return Fail("StartServices", e.what());
  }
}

bool TLocalServiceControl::StopServices(const std::string& name) {
  try {
    std::string error;
    if (!SendStop(RequireRecord(name), error)) throw std::runtime_error(error);
    return true;
  } catch (const std::exception& e) {
    return Fail("StopServices", e.what());
  }
}

TServiceStat TLocalServiceControl::QueryServiceState(const std::string& name) {
  try {
    TRecord record;
    int pid = 0;
    // A service without a record is an ordinary answer, unknown, and logs nothing.
    const TServiceStat state = ReadRecord(name, record) ? StateOf(record, pid) : kStateUnknown;
    fLastQueryError.clear();
    return state;
  } catch (const std::exception& e) {
    // The same error on repeated queries is logged once. A query that succeeds clears the text, so
    // the error is logged again if it returns.
    if (fLastQueryError != e.what()) {
      fLastQueryError = e.what();
      Fail("QueryServiceState", e.what());
    }
    return kStateUnknown;
  }
}

bool TLocalServiceControl::UnInstallServices(const std::string& name) {
  try {
    const TRecord record = RequireRecord(name);
    std::string ignored;
    // Must come before the record is removed only in the sense that the stop is requested first;
    // removal does not wait for the process to end.
    SendStop(record, ignored);  // a service that does not run is removed all the same
    const auto path = RecordPath(name);
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) || ec) {
      throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
    }
    if (fPending && fPending->name == name) fPending.reset();
    return true;
  } catch (const std::exception& e) {
    return Fail("UnInstallServices", e.what());
  }
}

bool TLocalServiceControl::WriteDescription(const std::string& name, const std::string& description) {
  try {
    TRecord record = RequireRecord(name);
    record.description = description;
    WriteRecord(record);
    return true;
  } catch (const std::exception& e) {
    return Fail("WriteDescription", e.what());
  }
}

bool TLocalServiceControl::CheckAccess(std::string& reason) {
  // The nearest folder that exists must let us make (or change) the records.
  std::filesystem::path folder = fRegistry;
  std::error_code ec;
  while (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    // The root is its own parent, so without this the walk upwards could go on for ever.
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    reason = "the service records cannot be kept in " + fRegistry.string() + ": " + folder.string() +
             " is not a folder";
    return false;
  }
  // Creating or renaming entries in a folder needs both write and search rights. If only /var/lib
  // exists of /var/lib/vantrel/kestrin, it is /var/lib that is tested, since the missing folders
  // would be made there.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    reason = "no right to write the service records in " + folder.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace vantrel::manager
