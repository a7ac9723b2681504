#include "service/core/HomeFolder.h"

#include <fstream>

#include "service/core/RunPara.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace {

constexpr const char* kDatabaseIni = R"(; Database of the service. sType: SQLite (embedded, the default here), MySQL or MSSQL.
; For SQLite, sDataName is the database file in this folder.
[LOCAL]
sType=SQLite
sDataName=vantrel.db
iMaxPoolSize=30
)";

bool WriteIfMissing(const std::filesystem::path& path, const std::string& text,
                    std::vector<std::filesystem::path>& created, std::string& error) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    error = "cannot write " + Utf8OfPath(path);
    return false;
  }
  created.push_back(path);
  return true;
}

}  // namespace

bool PrepareHome(const std::filesystem::path& home, std::vector<std::filesystem::path>& created,
                 std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(home / "log", ec);
  if (ec) {
    error = "cannot create " + Utf8OfPath(home / "log") + ": " + ec.message();
    return false;
  }
  return WriteIfMissing(home / "Config.INI", DefaultConfigText(), created, error) &&
         WriteIfMissing(home / "config" / "Database.ini", kDatabaseIni, created, error);
}

}  // namespace vantrel
