// The settings of the service's database: the [LOCAL] section of config/Database.ini (TDBConfig),
// which kind of database its DriverID names, and the name comparison they share. Pure but for
// reading the file; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantrel {

enum class TDataBaseChannel { iDBChlNone, iDBChlServer, iDBChlLocal };

// Which kind of database DriverID names.
enum class TDbKind { SQLite, MySQL, MSSQL, Unknown };

struct TDBConfig {
  std::string DriverID = "MSSQL";
  std::string Server = "(local)";
  std::int32_t Port = 1433;
  std::string Database;
  std::string User_Name = "sa";
  std::string Password;  // never logged
  std::int32_t MinPoolSize = 0;
  std::int32_t MaxPoolSize = 30;
  std::int32_t ConnTimeOut = 5000;  // ms; a server connection's connect time-out (whole seconds, at least 1)
  std::int32_t ExecTimeOut =
      10000;  // ms; read and write time-outs, SQLite's lock wait (whole seconds, at least 1)
  // sOdbcDriver: the ODBC driver a server database goes through, by its registered name. Empty: SQL
  // Server through "ODBC Driver 18 for SQL Server"; MySQL through "MySQL ODBC 8.0 Unicode Driver" on
  // Windows and through the MariaDB client library (no ODBC) on Linux. Named: that driver, on Linux
  // for MySQL too (the tests run the ODBC path against MariaDB Connector/ODBC this way).
  std::string OdbcDriver;
};

TDbKind DbKindOf(const std::string& driverId);

// Reads section [LOCAL] of `iniFile`; a missing or unreadable file or key gives the default.
TDBConfig ReadDatabaseSettings(const std::filesystem::path& iniFile);

// `s` with its ASCII letters in upper case: settings and catalogue names compare without regard to case.
std::string UpperName(std::string s);

}  // namespace vantrel
