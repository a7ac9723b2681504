#include "service/storage/os/DatabaseBackends.h"

#include <soci/odbc/soci-odbc.h>

#include "service/storage/OdbcConnectionText.h"

namespace vantrel::os {

// Through MySQL's own ODBC driver (Connector/ODBC 8, the Unicode one: texts stay UTF-8 end to end).
std::unique_ptr<soci::session> OpenMySqlSession(const TServerLogin& l) {
  return OpenOdbcSession(MySqlOdbcText(l, kDefaultMySqlOdbcDriver));
}

std::unique_ptr<soci::session> OpenOdbcSession(const std::string& text) {
  return std::make_unique<soci::session>(*soci::factory_odbc(), text);
}

}  // namespace vantrel::os
