// A database for one test: SQLite in a temporary home, or a database of its own on the MariaDB
// server that the test fixture started (scripts/test-mariadb; its folder is named by the
// environment variable VANTREL_TEST_MARIADB_DIR), reached through the MariaDB client library or
// through ODBC (SOCI's ODBC backend, unixODBC and MariaDB Connector/ODBC, registered as
// kTestOdbcDriver by the odbc-mariadb package). Tests without that server skip, except under CI,
// where they fail.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/storage/ConnectionPool.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {

enum class TTestDb { SQLite, MariaDB, MariaDBOdbc };

// The name under which Debian's odbc-mariadb registers MariaDB Connector/ODBC.
inline constexpr const char* kTestOdbcDriver = "MariaDB Unicode";

// Whether the database is a server (one of the MariaDB kinds).
inline bool IsServer(TTestDb kind) { return kind != TTestDb::SQLite; }

std::string TestDbName(const ::testing::TestParamInfo<TTestDb>& info);

// The serial number of test meter i: twelve digits, zero-padded.
std::string MeterSN(int i);

// Fills t_b_device of a SQLite database with meters 0 .. count - 1 in one statement, meter i behind
// gateway "GW<i % gateways>" on way 1 (the table must exist: load a TDevices once before).
bool FillMeters(TSQLConnPool& pool, int count, int gateways);

class TTestDatabase {
 public:
  explicit TTestDatabase(TTestDb kind, int maxPoolSize = 30);
  ~TTestDatabase();
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  bool Available() const { return fWhyNot.empty(); }
  const std::string& WhyNot() const { return fWhyNot; }
  TTestDb Kind() const { return fKind; }
  const std::filesystem::path& Home() const { return fHome.Path(); }

  // A pool on this database (reads the Database.ini written for it).
  std::unique_ptr<TSQLConnPool> MakePool(THSLog* log = nullptr, TClock* clock = nullptr) const;
  // A pool on the same MariaDB database through the other path: through ODBC when this database is
  // reached natively, natively when through ODBC (a home of its own below Home()).
  std::unique_ptr<TSQLConnPool> MakeOtherPathPool() const;

 private:
  TTestDb fKind;
  TTempDir fHome;
  std::string fWhyNot;
  std::string fDatabase;  // MariaDB only
  std::string fPort;
};

}  // namespace vantrel::test

// Skips the test when its database is not there (fails instead under CI).
#define VANTREL_REQUIRE_DATABASE(db)                        \
  do {                                                      \
    if (!(db).Available()) {                                \
      if (std::getenv("CI") != nullptr) FAIL() << (db).WhyNot(); \
      GTEST_SKIP() << (db).WhyNot();                        \
    }                                                       \
  } while (false)
