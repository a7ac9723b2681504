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

// SQL Server (Transact-SQL), through ODBC Driver 18 and SOCI's ODBC backend: the same path as
// MySQL's on Windows, which the tests run against MariaDB through MariaDB Connector/ODBC. Every text
// here that only SQL Server reads:
// - the table is made once: OBJECT_ID(name, N'U') is NULL while no user table of that name exists;
//   NVARCHAR(MAX) holds a reading of any length, DATETIME the time of a reading (whole seconds);
// - the upsert is one MERGE (ended by the ";" MERGE requires) whose target is held with HOLDLOCK
//   (serialisable for the statement), so that two services storing the same new meter at once
//   cannot both take the insert branch and fail on the key;
// - the time of a reading arrives as the text yyyy-mm-dd hh:nn:ss and is converted with style 120
//   (ODBC canonical), which reads it the same under every language and DATEFORMAT setting of the
//   login; a plain text-to-DATETIME conversion would read yyyy-dd-mm under some languages.
const TDeviceTableSql kMsSql{
    "IF OBJECT_ID(N't_b_device', N'U') IS NULL CREATE TABLE t_b_device (sn NVARCHAR(64) NOT NULL PRIMARY KEY, "
    "linktype TINYINT NULL, gatewayid NVARCHAR(64) NULL, wayid INT NULL, collecttime DATETIME NULL, "
    "collectJson NVARCHAR(MAX) NULL)",
    kSelect,
    "MERGE t_b_device WITH (HOLDLOCK) AS t USING (SELECT :sn AS sn, :linktype AS linktype, :gatewayid AS gatewayid, "
    ":wayid AS wayid) AS s ON t.sn = s.sn WHEN MATCHED THEN UPDATE SET linktype = s.linktype, "
    "gatewayid = s.gatewayid, wayid = s.wayid WHEN NOT MATCHED THEN INSERT (sn, linktype, gatewayid, wayid) "
    "VALUES (s.sn, s.linktype, s.gatewayid, s.wayid);",
    "UPDATE t_b_device SET collecttime = CONVERT(DATETIME, :collecttime, 120), collectJson = :collectJson "
    "WHERE sn = :sn"};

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
