// The same MariaDB database read and written through both paths of a server database: the MariaDB
// client library and ODBC (MariaDB Connector/ODBC under unixODBC, the path every server database
// takes on Windows). Whatever one path writes, the other reads back as the same rows, the same
// column kinds and the same JSON.
#include <gtest/gtest.h>

#include <string>

#include "service/links/DeviceTable.h"
#include "service/links/ReadingWriter.h"
#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

// A reading as long as a meter's biggest: well past 64 KiB, so MEDIUMTEXT is needed and a driver's
// default buffer for long texts is not enough.
std::string LongJson() {
  std::string json = R"({"电表":")";
  while (json.size() < 300 * 1024) json += "0123456789abcdef电能";
  return json + R"("})";
}

void ExpectSameResult(TSQLConnPool& a, TSQLConnPool& b, const std::string& sql) {
  SCOPED_TRACE(sql);
  TDataSet da, db;
  ASSERT_TRUE(a.SQLQuery(sql, {}, da, false));
  ASSERT_TRUE(b.SQLQuery(sql, {}, db, false));
  ASSERT_EQ(da.Fields.size(), db.Fields.size());
  for (std::size_t i = 0; i < da.Fields.size(); ++i) {
    EXPECT_EQ(da.Fields[i].Name, db.Fields[i].Name);
    EXPECT_EQ(da.Fields[i].Type, db.Fields[i].Type) << da.Fields[i].Name;
  }
  ASSERT_EQ(da.RecordCount(), db.RecordCount());
  for (std::size_t r = 0; r < da.RecordCount(); ++r)
    for (std::size_t i = 0; i < da.Fields.size(); ++i)
      EXPECT_EQ(da.Rows[r][i], db.Rows[r][i]) << "row " << r << " column " << da.Fields[i].Name;
  const std::string ja = a.SQLQuery(sql, {}, false);
  EXPECT_FALSE(ja.empty());
  EXPECT_EQ(ja, b.SQLQuery(sql, {}, false));
}

class OdbcParity : public ::testing::TestWithParam<TTestDb> {
 protected:
  void SetUp() override {
    VANTREL_REQUIRE_DATABASE(fDb);
    fWriting = fDb.MakePool();
    fReading = fDb.MakeOtherPathPool();
  }
  TTestDatabase fDb{GetParam()};
  std::unique_ptr<TSQLConnPool> fWriting;  // this parameter's path
  std::unique_ptr<TSQLConnPool> fReading;  // the other one
};

TEST_P(OdbcParity, EveryKindOfColumnReadsTheSameThroughBothPaths) {
  ASSERT_TRUE(fWriting->SQLExec(
      "CREATE TABLE kinds (id INT NOT NULL PRIMARY KEY, small TINYINT NULL, big BIGINT NULL, "
      "amount DOUBLE NULL, name VARCHAR(64) NULL, body MEDIUMTEXT NULL, at DATETIME NULL) DEFAULT CHARSET=utf8mb4",
      {}, false));
  const std::string hostile = "O'Brien\"; -- \\ 电表  two";
  const std::vector<TSqlParams> rows = {
      {std::int64_t{1}, std::int64_t{2}, std::int64_t{9007199254740993}, 12.5, hostile, LongJson(),
       "2024-06-15 08:30:45"},
      {std::int64_t{2}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
       std::monostate{}},
      {std::int64_t{3}, std::int64_t{-1}, std::int64_t{-5}, -0.25, std::string(), std::string(),
       "1999-12-31 23:59:59"},
  };
  ASSERT_TRUE(fWriting->SQLExecBatch("INSERT INTO kinds (id, small, big, amount, name, body, at) "
                                     "VALUES (:id, :small, :big, :amount, :name, :body, :at)",
                                     rows, false));
  ExpectSameResult(*fWriting, *fReading, "SELECT * FROM kinds ORDER BY id");
  ExpectSameResult(*fWriting, *fReading, "SELECT COUNT(*) AS n, MAX(at) AS newest, SUM(amount) AS total FROM kinds");
  ExpectSameResult(*fWriting, *fReading, "SELECT * FROM kinds WHERE id > 100");
  // Computed columns: DECIMAL (the sum of integers, an average, a cast), unsigned up to its
  // largest, a date alone, FLOAT, BIT, BINARY, YEAR and JSON.
  ExpectSameResult(*fWriting, *fReading,
                   "SELECT SUM(id) AS s, AVG(small) AS a, CAST(7 AS UNSIGNED) AS u, CAST(at AS DATE) AS d, "
                   "1.5 AS f, CAST(-3 AS DECIMAL(10,2)) AS dc, 18446744073709551615 AS umax, "
                   "CAST(2.5 AS FLOAT) AS fl, b'1' AS bi, CAST('ab' AS BINARY) AS bin, YEAR(at) AS y, "
                   "JSON_OBJECT('a', 1) AS js FROM kinds WHERE id = 1");
  // A time of day alone is the one kind that differs: the client library gives it the date
  // 1900-01-01, ODBC the date of the day it is read (its rule for a time read as a date-time). The
  // time of day is the same.
  TDataSet ta, tb;
  ASSERT_TRUE(fWriting->SQLQuery("SELECT CAST(at AS TIME) FROM kinds WHERE id = 1", {}, ta, false));
  ASSERT_TRUE(fReading->SQLQuery("SELECT CAST(at AS TIME) FROM kinds WHERE id = 1", {}, tb, false));
  const auto timeOfDay = [](const TDataSet& ds) { return ValueAsString(ds.Rows.at(0).at(0)).substr(11); };
  EXPECT_EQ(timeOfDay(ta), "08:30:45.000");
  EXPECT_EQ(timeOfDay(tb), "08:30:45.000");
  TDataSet ds;
  ASSERT_TRUE(fReading->SQLQuery("SELECT body, name FROM kinds WHERE id = 1", {}, ds, false));
  EXPECT_EQ(ValueAsString(ds.Rows.at(0).at(0)), LongJson()) << "the long text arrives whole";
  EXPECT_EQ(ValueAsString(ds.Rows.at(0).at(1)), hostile);
}

// The device table as the service keeps it: the list stored with its upsert, readings stored by the
// writer, the list loaded again through the other path.
TEST_P(OdbcParity, DeviceTableWrittenThroughOnePathLoadsThroughTheOther) {
  TManualClock clock;
  TReadingWriter writer(*fWriting, clock);
  TDevices devices(fWriting.get(), clock, &writer);
  ASSERT_TRUE(devices.LoadFromDB());
  ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(1), 1, k4GGatewayID, 0));
  ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(2), 2, "GW电表", 3));
  ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(3), 2, "GW", 1));
  ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(2), 2, "GW电表", 4)) << "the upsert of a listed meter";
  ASSERT_TRUE(devices.LoadFromDB());
  ASSERT_TRUE(devices.UpdateCollectData(MeterSN(1), 45458.5, LongJson()));
  ASSERT_TRUE(devices.UpdateCollectData(MeterSN(2), 45458.25, R"({"n":2})"));
  ASSERT_TRUE(writer.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(writer.Counts().stored, 2u);

  ExpectSameResult(*fWriting, *fReading, DeviceTableSql(TDbKind::MySQL).Select + " ORDER BY sn");
  TDevices other(fReading.get(), clock);
  ASSERT_TRUE(other.LoadFromDB());
  ASSERT_EQ(other.Count(), 3);
  const auto own = other.LocateBySN(MeterSN(1));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Collect().CollectJson, LongJson());
  EXPECT_EQ(own->Collect().CollectTime, 45458.5);
  EXPECT_EQ(own->LinkType(), TLinkType::Own4G);
  const auto behind = other.LocateBySN(MeterSN(2));
  EXPECT_EQ(behind->GatewayID(), "GW电表");
  EXPECT_EQ(behind->WayID(), 4);
  EXPECT_EQ(behind->Collect().CollectTime, 45458.25);
  EXPECT_EQ(other.LocateBySN(MeterSN(3))->Collect().CollectTime, 0.0) << "a NULL date-time is never";
}

INSTANTIATE_TEST_SUITE_P(Path, OdbcParity, ::testing::Values(TTestDb::MariaDB, TTestDb::MariaDBOdbc), TestDbName);

}  // namespace
}  // namespace vantrel::test
