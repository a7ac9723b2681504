// `vantrel --check`: says, one item each, whether each part of the service would work in this home
// folder, without starting the service or changing anything: no log file is made, no database row
// changed, the instance lock is not taken (so it runs beside a running service, whose ports it then
// names as held by it), and the only file written is a temporary one in the log folder, removed at
// once. Runs on the calling thread (main); the WebSocket client's thread is joined before it returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "service/check/CheckReport.h"
#include "service/core/Clock.h"

namespace vantrel::check {

struct TSelfCheckOptions {
  std::chrono::milliseconds wsTimeout{10000};  // the WebSocket's connect, TLS and upgrade
  std::string instanceName;                    // the instance lock's name (main's); a running service holds
                                               // HOME/<name>.lock open on Linux
};

TCheckReport RunSelfCheck(const std::filesystem::path& home, TClock& clock,
                          const TSelfCheckOptions& options = {});

// Runs the check and prints it (lines, or one JSON object with `json`); the process's exit status:
// 0 when every item passed, 1 otherwise.
int SelfCheckMain(const std::filesystem::path& home, TClock& clock, bool json, std::ostream& out,
                  const TSelfCheckOptions& options);

}  // namespace vantrel::check
