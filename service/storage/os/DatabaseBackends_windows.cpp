#include "service/storage/os/DatabaseBackends.h"

#include <soci/odbc/soci-odbc.h>

#include <fmt/format.h>

namespace vantrel::os {

// Through MySQL's own ODBC driver (Connector/ODBC 8, the Unicode one: texts stay UTF-8 end to end).
std::unique_ptr<soci::session> OpenMySqlSession(const TServerLogin& l) {
  return OpenOdbcSession(fmt::format(
      "DRIVER={{MySQL ODBC 8.0 Unicode Driver}};SERVER={};PORT={};DATABASE={};UID={};PWD={};CHARSET=utf8mb4;"
      "NO_SCHEMA=1;",
      OdbcBraced(l.host), l.port, OdbcBraced(l.database), OdbcBraced(l.user), OdbcBraced(l.password)));
}

std::unique_ptr<soci::session> OpenOdbcSession(const std::string& text) {
  return std::make_unique<soci::session>(*soci::factory_odbc(), text);
}

}  // namespace vantrel::os
