/*
 * Turns the [LOCAL] section of an ini file into a TDBConfig and maps its DriverID to the TDbKind
 * that decides how the pool connects. Each read passes the field's present value as the fallback,
 * so the defaults live only in TDBConfig. The class holds no state, and both driver comparisons go
 * through UpperName.
 */
#include "service/storage/DatabaseSettings.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "service/core/IniFile.h"

namespace vantrel {

std::string UpperName(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative char values, such as
  // UTF-8 bytes where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TDbKind DbKindOf(const std::string& driverId) {
  const std::string id = UpperName(driverId);
  if (id == "SQLITE") return TDbKind::SQLite;
  if (id == "MYSQL") return TDbKind::MySQL;
  if (id == "MSSQL") return TDbKind::MSSQL;
  // An empty or unlisted name is no error here; the pool's Open throws for it when a connection is
  // first needed.
  return TDbKind::Unknown;
}

TDBConfig ReadDatabaseSettings(const std::filesystem::path& iniFile) {
  TDBConfig config;
  try {
    const TIniFile ini(iniFile);
    constexpr std::string_view s = "LOCAL";
    config.DriverID = ini.ReadString(s, "sType", config.DriverID);
    // DbKindOf knows only the short name, so "SQL Server" in any letter case becomes "MSSQL" here;
    // without this it would map to Unknown.
    if (UpperName(config.DriverID) == "SQL SERVER") config.DriverID = "MSSQL";
    config.Server = ini.ReadString(s, "sServer", config.Server);
    config.Port = ini.ReadInteger(s, "iPort", config.Port);
    config.Database = ini.ReadString(s, "sDataName", config.Database);
    config.User_Name = ini.ReadString(s, "sLoginName", config.User_Name);
    config.Password = ini.ReadString(s, "sLoginPW", config.Password);
    config.MinPoolSize = ini.ReadInteger(s, "iMinPoolSize", config.MinPoolSize);
    config.MaxPoolSize = ini.ReadInteger(s, "iMaxPoolSize", config.MaxPoolSize);
    config.ConnTimeOut = ini.ReadInteger(s, "iConnTimeOut", config.ConnTimeOut);
    config.ExecTimeOut = ini.ReadInteger(s, "iExecTimeOut", config.ExecTimeOut);
    config.OdbcDriver = ini.ReadString(s, "sOdbcDriver", config.OdbcDriver);
  } catch (...) {
    // An unreadable file reads as a missing one: every key keeps its default.
  }
  return config;
}

}  // namespace vantrel
