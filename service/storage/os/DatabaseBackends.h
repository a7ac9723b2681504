// The SOCI backends behind the connection pool, one implementation per system: on Linux the MySQL
// backend (the MariaDB client library) and the ODBC backend loaded by name (SQL Server, and MySQL /
// MariaDB when Database.ini names an ODBC driver); on
// Windows both through the ODBC backend linked in (Windows' own ODBC driver manager, with the MySQL
// and SQL Server ODBC drivers installed on the site's computer). Any thread; no shared state.
#pragma once

#include <soci/soci.h>

#include <memory>
#include <string>

namespace vantrel::os {

struct TServerLogin {
  std::string host;  // "(local)" already replaced
  int port = 0;
  std::string database;
  std::string user;
  std::string password;
  int connectTimeoutSeconds = 1;
  int statementTimeoutSeconds = 1;
};

// A session on a MySQL / MariaDB server, speaking utf8mb4.
std::unique_ptr<soci::session> OpenMySqlSession(const TServerLogin& login);

// A session on an ODBC data source, `text` being the whole connection text.
std::unique_ptr<soci::session> OpenOdbcSession(const std::string& text);

// An ODBC attribute value in braces ("}" doubled), so that ";" or "=" in it cannot add attributes.
inline std::string OdbcBraced(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace vantrel::os
