/*
 * Holds one constant set of statements for each database dialect and picks the set by kind. The
 * sets share the select and the collect update and differ in how they create the table and merge a
 * device row. Parameter names are the same in all sets, so a caller can bind them without knowing
 * the dialect.
 */
#include "service/links/DeviceTable.h"

namespace vantrel {

namespace {

constexpr const char* kSelect = " SELECT * FROM t_b_device ";
// Changes an existing row only; for an sn not in the table it updates nothing.
constexpr const char* kUpdateCollect =
    "UPDATE t_b_device SET collecttime = :collecttime, collectJson = :collectJson WHERE sn = :sn";

// In the upsert, excluded is the row the insert tried to write.
const TDeviceTableSql kSqlite{
    "CREATE TABLE IF NOT EXISTS t_b_device (sn TEXT NOT NULL PRIMARY KEY, linktype INTEGER, gatewayid TEXT, "
    "wayid INTEGER, collecttime TEXT, collectJson TEXT)",
    kSelect,
    "INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) VALUES (:sn, :linktype, :gatewayid, :wayid) "
    "ON CONFLICT(sn) DO UPDATE SET linktype = excluded.linktype, gatewayid = excluded.gatewayid, "
    "wayid = excluded.wayid",
    kUpdateCollect};

// VALUES(column) is the value the insert would have stored.
const TDeviceTableSql kMySql{
    "CREATE TABLE IF NOT EXISTS t_b_device (sn VARCHAR(64) NOT NULL PRIMARY KEY, linktype TINYINT NULL, "
    "gatewayid VARCHAR(64) NULL, wayid INT NULL, collecttime DATETIME NULL, collectJson MEDIUMTEXT NULL) "
    "DEFAULT CHARSET=utf8mb4",
    kSelect,
    "INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) VALUES (:sn, :linktype, :gatewayid, :wayid) "
    "ON DUPLICATE KEY UPDATE linktype = VALUES(linktype), gatewayid = VALUES(gatewayid), wayid = VALUES(wayid)",
    kUpdateCollect};

// The source subquery names each parameter once, and SQL Server requires the semicolon that ends
// MERGE.
const TDeviceTableSql kMsSql{
    "IF OBJECT_ID(N't_b_device', N'U') IS NULL CREATE TABLE t_b_device (sn NVARCHAR(64) NOT NULL PRIMARY KEY, "
    "linktype TINYINT NULL, gatewayid NVARCHAR(64) NULL, wayid INT NULL, collecttime DATETIME NULL, "
    "collectJson NVARCHAR(MAX) NULL)",
    kSelect,
    "MERGE t_b_device AS t USING (SELECT :sn AS sn, :linktype AS linktype, :gatewayid AS gatewayid, "
    ":wayid AS wayid) AS s ON t.sn = s.sn WHEN MATCHED THEN UPDATE SET linktype = s.linktype, "
    "gatewayid = s.gatewayid, wayid = s.wayid WHEN NOT MATCHED THEN INSERT (sn, linktype, gatewayid, wayid) "
    "VALUES (s.sn, s.linktype, s.gatewayid, s.wayid);",
    kUpdateCollect};

}  // namespace

const TDeviceTableSql& DeviceTableSql(TDbKind kind) {
  switch (kind) {
    case TDbKind::MySQL: return kMySql;
    case TDbKind::MSSQL: return kMsSql;
    case TDbKind::SQLite:
    case TDbKind::Unknown: break;
  }
  // Unknown kinds get the SQLite set. The reference stays valid because the sets have static
  // storage.
  return kSqlite;
}

}  // namespace vantrel
