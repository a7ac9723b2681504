/*
 * Formats a server login and a driver name into the attribute text that opens an ODBC session, one
 * function for each server kind. Texts pass through OdbcBraced, while the port and time-outs are
 * plain numbers.
 */
#include "service/storage/OdbcConnectionText.h"

#include <fmt/format.h>

namespace vantrel {

std::string MySqlOdbcText(const os::TServerLogin& l, const std::string& driver) {
  return fmt::format(
      "DRIVER={};SERVER={};PORT={};DATABASE={};UID={};PWD={};CHARSET=utf8mb4;NO_SCHEMA=1;"
      "CONN_TIMEOUT={};READ_TIMEOUT={};WRITE_TIMEOUT={};READTIMEOUT={};WRITETIMEOUT={};",
      os::OdbcBraced(driver), os::OdbcBraced(l.host), l.port, os::OdbcBraced(l.database), os::OdbcBraced(l.user),
      os::OdbcBraced(l.password), l.connectTimeoutSeconds, l.statementTimeoutSeconds, l.statementTimeoutSeconds,
      l.statementTimeoutSeconds, l.statementTimeoutSeconds);
}

std::string MsSqlOdbcText(const os::TServerLogin& l, const std::string& driver) {
  // The port belongs to the SERVER value, so both are joined before bracing: localhost and 1433
  // give tcp:localhost,1433.
  return fmt::format("DRIVER={};SERVER={};DATABASE={};UID={};PWD={};", os::OdbcBraced(driver),
                     os::OdbcBraced(fmt::format("tcp:{},{}", l.host, l.port)), os::OdbcBraced(l.database),
                     os::OdbcBraced(l.user), os::OdbcBraced(l.password));
}

}  // namespace vantrel
