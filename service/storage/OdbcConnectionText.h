// The ODBC connection texts of the server databases: MySQL / MariaDB through its ODBC driver (always
// on Windows; on Linux when Database.ini names a driver with sOdbcDriver) and SQL Server (always
// through ODBC). Every value sits in braces, so that ";" or "=" in a password cannot add attributes.
// Pure; any thread.
#pragma once

#include <string>

#include "service/storage/os/DatabaseBackends.h"

namespace vantrel {

// The drivers asked for when Database.ini names none: the Unicode MySQL Connector/ODBC 8 on Windows,
// and Microsoft's ODBC Driver 18 for SQL Server on both systems.
inline constexpr const char* kDefaultMySqlOdbcDriver = "MySQL ODBC 8.0 Unicode Driver";
inline constexpr const char* kDefaultMsSqlOdbcDriver = "ODBC Driver 18 for SQL Server";

// MySQL / MariaDB: utf8mb4, the login's schema, and the connect, read and write time-outs under the
// names both MySQL Connector/ODBC (READTIMEOUT, WRITETIMEOUT) and MariaDB Connector/ODBC
// (CONN_TIMEOUT, READ_TIMEOUT, WRITE_TIMEOUT) read; each driver ignores the other's names.
std::string MySqlOdbcText(const os::TServerLogin& login, const std::string& driver);

// SQL Server: SERVER=tcp:host,port; the driver's own defaults otherwise (ODBC Driver 18 encrypts and
// checks the server's certificate).
std::string MsSqlOdbcText(const os::TServerLogin& login, const std::string& driver);

}  // namespace vantrel
