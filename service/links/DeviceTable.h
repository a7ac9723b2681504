// The statements of table t_b_device in the dialect of each kind of database; SQL Server's (the
// only Transact-SQL texts of the service) with the reasons for each of its forms. Pure; any thread.
#pragma once

#include <string>

#include "service/storage/ConnectionPool.h"

namespace vantrel {

struct TDeviceTableSql {
  std::string Create;         // creates the table when missing (sn is its key)
  std::string Select;         // every row
  std::string Upsert;         // :sn, :linktype, :gatewayid, :wayid; keeps collecttime and collectJson
  std::string UpdateCollect;  // :collecttime, :collectJson, :sn
};

const TDeviceTableSql& DeviceTableSql(TDbKind kind);

}  // namespace vantrel
