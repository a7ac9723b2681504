// The self-check's first item: Config.INI and config/Database.ini read as the service reads them,
// with every value the service would bound or ignore named (a key out of its range, a port outside
// 1..65535 or both ports alike, a URL of the wrong scheme, an empty prepose code, a CA file that
// cannot be read, a database type the service does not know). Reads only; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "service/core/RunPara.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel::check {

struct TSettings {
  bool configFound = false;
  TRunPara para;
  TDBConfig database;
  std::vector<std::string> problems;  // one text each; empty when the settings are sound
};

// Reads HOME/Config.INI and HOME/config/Database.ini.
TSettings ReadSettings(const std::filesystem::path& home);

// The problems of the values in `ini` (Config.INI) that the service's reading would bound or
// replace; a missing key is never a problem.
std::vector<std::string> OutOfBounds(const TIniReader& ini);

}  // namespace vantrel::check
