// Running one statement on one SOCI session: the values bound to the statement's ":name" markers in
// the order they appear, the rows read into a TDataSet; a batch of rows in one transaction; a
// stored procedure called by its confirmed name. What fails throws (soci::soci_error and the
// like): the pool catches it, logs it and decides whether to retry.
//
// Threads: any thread, on a session that thread holds alone (the pool's lease).
#pragma once

#include <string>
#include <vector>

#include "service/storage/DataSet.h"
#include "service/storage/DatabaseSettings.h"

namespace soci {
class session;
}

namespace vantrel {

// Runs a prepared statement with `params` and reads every row into `out` (when given).
void RunStatement(soci::session& s, TDbKind kind, const std::string& sql, const TSqlParams& params, TDataSet* out);
// Runs a statement once per row, prepared once, in one transaction (rolled back when a row fails).
void RunBatch(soci::session& s, const std::string& sql, const std::vector<TSqlParams>& rows);
// Calls stored procedure `spName` (MySQL/MariaDB only): each input or input-output parameter takes
// the value of the same name from `inParams` (NULL when absent); with `AHaveRet`, `sResult` gets
// the last output parameter's value as text.
void CallProcedure(soci::session& s, TDbKind kind, const std::string& driverId, const std::string& spName,
                   const std::vector<TProcParam>& inParams, std::string& sResult, bool AHaveRet);

}  // namespace vantrel
