/*
 * Provides databases for the storage tests, reached through the same Database.ini that a pool
 * reads. The constructor writes that file for an SQLite database, or first creates a new MariaDB
 * database through a short-lived administrative pool. When the server or its ODBC path can't be
 * used, it records the reason in fWhyNot instead of throwing. Pools made afterwards read the file
 * in Home(), and the destructor drops what was created on the server.
 */
#include "tests/storage/TestDatabase.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "service/core/os/SystemInfo.h"

namespace vantrel::test {

namespace {

void WriteDatabaseIni(const std::filesystem::path& home, const std::string& body) {
  std::filesystem::create_directories(home / "config");
  WriteFileBytes(home / "config" / "Database.ini", "[LOCAL]\n" + body);
}

// The two routes to the server differ only in the sOdbcDriver line.
std::string MariaDbIni(const std::string& port, const std::string& database, int maxPoolSize, bool odbc = false) {
  return "sType=MySQL\nsServer=127.0.0.1\niPort=" + port + "\nsDataName=" + database +
         "\nsLoginName=root\nsLoginPW=\niMaxPoolSize=" + std::to_string(maxPoolSize) + "\n" +
         (odbc ? std::string("sOdbcDriver=") + kTestOdbcDriver + "\n" : std::string());
}

}  // namespace

// Zero-padded to twelve digits, 7 giving 000000000007, the same form FillMeters() stores.
std::string MeterSN(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012d", i);
  return buf;
}

// One statement generates the numbers 0 to count - 1; with 5 meters and 2 gateways they go to GW0,
// GW1, GW0, GW1, GW0. Written for SQLite (printf, || as concatenation); count and gateways must be
// at least 1.
bool FillMeters(TSQLConnPool& pool, int count, int gateways) {
  return pool.SQLExec("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < :n - 1) "
                      "INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) "
                      "SELECT printf('%012d', x), 2, 'GW' || (x % :g), 1 FROM c",
                      {std::int64_t{count}, std::int64_t{gateways}}, false);
}

std::string TestDbName(const ::testing::TestParamInfo<TTestDb>& info) {
  switch (info.param) {
    case TTestDb::SQLite: return "SQLite";
    case TTestDb::MariaDB: return "MariaDB";
    case TTestDb::MariaDBOdbc: break;
  }
  return "MariaDBOdbc";
}

TTestDatabase::TTestDatabase(TTestDb kind, int maxPoolSize) : fKind(kind) {
  if (kind == TTestDb::SQLite) {
    WriteDatabaseIni(Home(), "sType=SQLite\nsDataName=test.db\niMaxPoolSize=" + std::to_string(maxPoolSize) + "\n");
    return;
  }
  const char* dir = std::getenv("VANTREL_TEST_MARIADB_DIR");
  if (dir == nullptr || *dir == '\0') {
    fWhyNot = "no MariaDB server: VANTREL_TEST_MARIADB_DIR is not set (run the tests through ctest)";
    return;
  }
  std::ifstream in(std::filesystem::path(dir) / "port");
  // Fails for a missing file as well as for an empty one.
  if (!(in >> fPort)) {
    fWhyNot = std::string("no MariaDB server: no port file in ") + dir;
    return;
  }
  // A database of its own, so that tests running side by side never meet.
  static std::atomic<int> counter{0};
  // The process id separates test processes, the counter the databases within one: vt_1234_0,
  // vt_1234_1.
  fDatabase = "vt_" + std::to_string(os::ProcessId()) + "_" + std::to_string(counter++);
  TTempDir adminHome;
  WriteDatabaseIni(adminHome.Path(), MariaDbIni(fPort, "vantrel_test", 2));
  TSQLConnPool admin(TDataBaseChannel::iDBChlServer, SystemClock(), {adminHome.Path(), nullptr});
  if (!admin.SQLExec("CREATE DATABASE " + fDatabase + " CHARACTER SET utf8mb4", {}, false)) {
    fWhyNot = "cannot create a database on the MariaDB server at port " + fPort;
    // Nothing was created, so the destructor has nothing to drop.
    fDatabase.clear();
    return;
  }
  WriteDatabaseIni(Home(), MariaDbIni(fPort, fDatabase, maxPoolSize, kind == TTestDb::MariaDBOdbc));
  // A failed probe keeps fDatabase set, so the database is still dropped.
  if (kind == TTestDb::MariaDBOdbc && MakePool()->SQLQuery("SELECT 1", {}, false).empty()) {
    fWhyNot = std::string("no ODBC path to the MariaDB server at port ") + fPort + ": is MariaDB Connector/ODBC " +
              "(odbc-mariadb) installed and registered as \"" + kTestOdbcDriver + "\"?";
  }
}

TTestDatabase::~TTestDatabase() {
  if (fDatabase.empty()) return;
  TTempDir adminHome;
  WriteDatabaseIni(adminHome.Path(), MariaDbIni(fPort, "vantrel_test", 2));
  TSQLConnPool admin(TDataBaseChannel::iDBChlServer, SystemClock(), {adminHome.Path(), nullptr});
  admin.SQLExec("DROP DATABASE IF EXISTS " + fDatabase, {}, false);
}

// The caller keeps the log and clock alive as long as the pool.
std::unique_ptr<TSQLConnPool> TTestDatabase::MakePool(THSLog* log, TClock* clock) const {
  return std::make_unique<TSQLConnPool>(TDataBaseChannel::iDBChlServer, clock != nullptr ? *clock : SystemClock(),
                                        TPoolOptions{Home(), log});
}

// For the MariaDB kinds only: the same database by the opposite route, from a folder of its own so
// that the first Database.ini stays as it is.
std::unique_ptr<TSQLConnPool> TTestDatabase::MakeOtherPathPool() const {
  const auto home = Home() / "other-path";
  WriteDatabaseIni(home, MariaDbIni(fPort, fDatabase, 30, fKind != TTestDb::MariaDBOdbc));
  return std::make_unique<TSQLConnPool>(TDataBaseChannel::iDBChlServer, SystemClock(), TPoolOptions{home, nullptr});
}

}  // namespace vantrel::test
