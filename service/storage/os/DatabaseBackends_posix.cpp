#include "service/storage/os/DatabaseBackends.h"

#include <soci/mysql/soci-mysql.h>

#include <fmt/format.h>

namespace vantrel::os {

namespace {

// A value for a key=value connection text: quoted, with quotes and backslashes escaped.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<soci::session> OpenMySqlSession(const TServerLogin& l) {
  return std::make_unique<soci::session>(
      *soci::factory_mysql(),
      fmt::format("db={} user={} password={} host={} port={} charset=utf8mb4 connect_timeout={} "
                  "read_timeout={} write_timeout={}",
                  Quoted(l.database), Quoted(l.user), Quoted(l.password), Quoted(l.host), l.port,
                  l.connectTimeoutSeconds, l.statementTimeoutSeconds, l.statementTimeoutSeconds));
}

// The ODBC backend is loaded by name when first needed.
std::unique_ptr<soci::session> OpenOdbcSession(const std::string& text) {
  return std::make_unique<soci::session>("odbc", text);
}

}  // namespace vantrel::os
