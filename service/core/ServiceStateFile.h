// TServiceStateFile: a small text file in the home folder that says what the service process is
// doing, so that the service manager tool can show the service's state on machines where no system
// service manager runs. The service writes it at each transition of its life; the tool reads it.
//
// Format: UTF-8, one "key=value" per line, each line ending in LF:
//
//   state=running
//   pid=4242
//
// `state` is one of "start-pending" (the process started, the core is not built yet), "running"
// (the core is built and the host loop runs), "stop-pending" (the stop has begun) and "stopped"
// (the process ended cleanly); `pid` is the writer's process id in decimal. A reader ignores keys it
// does not know and the order of the lines. The file is written whole to "<name>.tmp" beside it
// and renamed over it, so a reader sees the old or the new content, never a mix.
//
// A process that dies without stopping leaves its last state behind: a reader must check that the
// process `pid` still lives (and, since ids are reused, that it is a vantrel holding the home
// folder's instance lock) before believing "start-pending", "running" or "stop-pending".
//
// Write is called by one thread at a time (the service host's transitions are sequenced); Read may
// be called from any thread or process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

// The values are the service state codes the service manager tool shows (0: unknown).
enum class TServiceState : std::uint32_t {
  Unknown = 0,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

struct TServiceStateRecord {
  TServiceState state = TServiceState::Unknown;
  std::uint32_t pid = 0;
};

class TServiceStateFile {
 public:
  static constexpr std::string_view kFileName = "vantrel.state";

  explicit TServiceStateFile(std::filesystem::path path) : fPath(std::move(path)) {}
  // The state file of the service whose home folder is `home`.
  static std::filesystem::path PathInHome(const std::filesystem::path& home) { return home / kFileName; }

  const std::filesystem::path& Path() const { return fPath; }

  // Replaces the file with `state` and `pid`. False when it cannot be written (logged to SYS.log
  // as "TServiceStateFile.Write Err - ...").
  bool Write(TServiceState state, std::uint32_t pid) const;

  // Reads the file. False with `error` set when it is missing, unreadable or not in the format above
  // (`record` is then left as it was). Logs nothing: a missing file is the usual answer for a
  // service that never ran, and the caller decides what to say.
  bool Read(TServiceStateRecord& record, std::string& error) const;

  // The text of `state` in the file ("running", ...); empty for Unknown.
  static std::string_view StateName(TServiceState state);
  // The state named `name`; Unknown for any other text.
  static TServiceState StateFromName(std::string_view name);

 private:
  std::filesystem::path fPath;
};

}  // namespace vantrel
