/*
 * Exercises the SQL connection pool: what it reads from Database.ini, what it writes to its log,
 * and how statements, batches, procedures and connections behave on real databases. The PoolConfig
 * tests need no database, as they stop at the settings or at a connection that fails. The PoolTest
 * cases run once for each database kind, on a fixture that makes database, log and pool in that
 * order. Creating a pool writes four log lines; the fixture drops the first four, while tests that
 * read a log by themselves count from them. Time limits are tested by moving a manual clock, so
 * those tests don't wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "service/core/LogFile.h"
#include "service/storage/ConnectionPool.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::HasSubstr;

// Options of a log written into `folder`.
TLogOptions LogIn(const std::filesystem::path& folder) {
  TLogOptions options;
  options.folder = folder;
  return options;
}

// ---- settings ---------------------------------------------------------------------------------

struct TConfigCase {
  const char* name;
  const char* ini;  // null: no Database.ini
  // Compared field by field with what was read; a case that leaves keys out expects TDBConfig's
  // own defaults for them.
  TDBConfig want;
  TDbKind kind;
};

TEST(PoolConfig, ReadsDatabaseIniWithDefaults) {
  // The driver name keeps the spelling of the file ("mysql" stays "mysql"), and only DbKindOf
  // ignores case. The same case shows partial settings: the login, pool sizes and time-outs it
  // leaves out come back as sa, 0 and 30, 5000 and 10000.
  const TConfigCase cases[] = {
      {"missing file", nullptr, TDBConfig{}, TDbKind::MSSQL},
      {"empty section", "[LOCAL]\n", TDBConfig{}, TDbKind::MSSQL},
      {"SQL Server is MSSQL", "[LOCAL]\nsType=SQL Server\n", TDBConfig{}, TDbKind::MSSQL},
      {"mysql any case", "[LOCAL]\nsType=mysql\nsServer=db.local\niPort=3307\nsDataName=meters\n",
       TDBConfig{"mysql", "db.local", 3307, "meters", "sa", "", 0, 30, 5000, 10000, ""}, TDbKind::MySQL},
      {"every key",
       "[LOCAL]\nsType=SQLite\nsServer=s\niPort=1\nsDataName=d.db\nsLoginName=u\nsLoginPW=p\niMinPoolSize=2\n"
       "iMaxPoolSize=7\niConnTimeOut=100\niExecTimeOut=200\nsOdbcDriver=MariaDB Unicode\n",
       TDBConfig{"SQLite", "s", 1, "d.db", "u", "p", 2, 7, 100, 200, "MariaDB Unicode"}, TDbKind::SQLite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir home;
    if (c.ini != nullptr) WriteFileBytes(home / "Database.ini", c.ini);
    TDBConfig got;
    // A leftover value, so that the test notices if a missing file or key leaves the field as it
    // was instead of setting the default.
    got.DriverID = "stale";
    // True even without a file: missing settings count as defaults, not as a failure.
    EXPECT_TRUE(TSQLConnPool::GetParameter(TDataBaseChannel::iDBChlServer, home / "Database.ini", got));
    EXPECT_EQ(got.DriverID, c.want.DriverID);
    EXPECT_EQ(got.Server, c.want.Server);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.Database, c.want.Database);
    EXPECT_EQ(got.User_Name, c.want.User_Name);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(got.MinPoolSize, c.want.MinPoolSize);
    EXPECT_EQ(got.MaxPoolSize, c.want.MaxPoolSize);
    EXPECT_EQ(got.ConnTimeOut, c.want.ConnTimeOut);
    EXPECT_EQ(got.ExecTimeOut, c.want.ExecTimeOut);
    EXPECT_EQ(got.OdbcDriver, c.want.OdbcDriver);
    EXPECT_EQ(DbKindOf(got.DriverID), c.kind);
  }
}

// Matches the creation lines exactly, trailing spaces included, which also pins their number at
// four; LogTexts() and the indexes used by other tests depend on that number.
TEST(PoolConfig, CreationLinesNameTheDatabaseButNeverThePassword) {
  TTempDir home;
  WriteFileBytes(home / "config" / "Database.ini",
                 "[LOCAL]\nsType=MySQL\nsServer=10.0.0.9\niPort=3306\nsDataName=meters\nsLoginPW=S3cr3t!\n");
  {
    // Declared before the pool, which gets a pointer to it, so the pool goes first. The block ends
    // both before the file is read.
    THSLog log("SQLConnPool.log", true, LogIn(home / "log"));
    TSQLConnPool pool(TDataBaseChannel::iDBChlServer, SystemClock(), {home.Path(), &log});
    EXPECT_EQ(pool.GetDbType(), "MySQL");
    EXPECT_EQ(pool.PoolCount(), 0) << "no connection is opened before the first statement";
  }
  const auto texts = ReadLogTexts(home / "log" / "SQLConnPool.log");
  EXPECT_THAT(texts, ::testing::ElementsAre("创建数据库连接池 ", "读取配置文件信息 ", "初始化连接 ",
                                            "Server:10.0.0.9  Port:3306  Database:meters  "));
  for (const auto& t : texts) EXPECT_THAT(t, ::testing::Not(HasSubstr("S3cr3t")));
}

// Each failing call reports in its own way, false from SQLExec and an empty string from the JSON
// query, and a connection that could not be opened is not left in the pool's count.
TEST(PoolConfig, UnreachableServerFailsEachStatementWithOneLine) {
  TTempDir home;
  // Port 1 on loopback: nothing listens there.
  WriteFileBytes(home / "config" / "Database.ini", "[LOCAL]\nsType=MySQL\nsServer=127.0.0.1\niPort=1\nsDataName=x\n");
  {
    THSLog log("SQLConnPool.log", true, LogIn(home / "log"));
    TSQLConnPool pool(TDataBaseChannel::iDBChlServer, SystemClock(), {home.Path(), &log});
    EXPECT_FALSE(pool.SQLExec("DELETE FROM t", {}, false));
    EXPECT_EQ(pool.SQLQuery("SELECT 1", {}, false), "");
    EXPECT_EQ(pool.PoolCount(), 0);
  }
  const auto texts = ReadLogTexts(home / "log" / "SQLConnPool.log");
  // Four creation lines, then one line for each of the two statements, at indexes 4 and 5.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_THAT(texts[4], ::testing::StartsWith("SQLExec Err "));
  EXPECT_THAT(texts[4], ::testing::EndsWith(" - DELETE FROM t"));
  EXPECT_THAT(texts[5], ::testing::StartsWith("SQLQuery(Json) Err "));
}

// ---- statements, against both databases ---------------------------------------------------------

class PoolTest : public ::testing::TestWithParam<TTestDb> {
 protected:
  void SetUp() override {
    // Has to come before the pool is made: where no server could be had, the home folder holds no
    // Database.ini, and a pool made on it would take the defaults and look for another kind of
    // database.
    VANTREL_REQUIRE_DATABASE(fDb);
    fLog = std::make_unique<THSLog>("SQLConnPool.log", true, LogIn(fDb.Home() / "log"));
    fPool = fDb.MakePool(fLog.get());
  }
  // The log is still open here, hence the flush before reading. Only the first pool's creation
  // lines are cut off: a test that makes a second pool on fLog finds that pool's four lines in the
  // result. The minimum keeps the erase within a log shorter than four lines.
  std::vector<std::string> LogTexts() {
    fLog->Flush();
    auto texts = ReadLogTexts(fDb.Home() / "log" / "SQLConnPool.log");
    texts.erase(texts.begin(), texts.begin() + std::min<std::size_t>(4, texts.size()));  // creation lines
    return texts;
  }
  bool Exec(const std::string& sql, const TSqlParams& params = {}) { return fPool->SQLExec(sql, params, false); }
  bool Sqlite() const { return GetParam() == TTestDb::SQLite; }

  // The order of these three matters: they are destroyed from the last to the first, so the pool
  // is gone before the log it writes to, and both before the database is dropped.
  TTestDatabase fDb{GetParam()};
  std::unique_ptr<THSLog> fLog;
  std::unique_ptr<TSQLConnPool> fPool;
};

// Values have to travel as parameters and not as statement text, both when they are stored and
// when they are compared in a WHERE clause.
TEST_P(PoolTest, BoundValuesAreStoredAsTheyAre) {
  ASSERT_TRUE(Exec("CREATE TABLE t (id INTEGER, name VARCHAR(200), amount DOUBLE PRECISION)"));
  // Quotes, a comment mark, a backslash and characters outside ASCII: spliced into the statement,
  // this text would end the literal early or come back changed.
  const std::string hostile = "O'Brien\"; DROP TABLE t; -- \\ 电表";
  ASSERT_TRUE(Exec("INSERT INTO t (id, name, amount) VALUES (:id, :name, :amount)",
                   {std::int64_t{7}, hostile, 12.5}));
  ASSERT_TRUE(Exec("INSERT INTO t (id, name, amount) VALUES (:id, :name, :amount)",
                   {std::int64_t{8}, std::monostate{}, std::monostate{}}));
  TDataSet ds;
  // Row 7 is found by its name, which binds the text a second time, and row 8 by its id, since a
  // NULL name equals nothing. The ORDER BY fixes which row is at index 0.
  ASSERT_TRUE(fPool->SQLQuery("SELECT id, name, amount FROM t WHERE name = :n OR id = :id ORDER BY id",
                              {hostile, std::int64_t{8}}, ds, false));
  ASSERT_EQ(ds.RecordCount(), 2u);
  EXPECT_EQ(ValueAsInteger(ds.Rows[0][0]), 7);
  EXPECT_EQ(ValueAsString(ds.Rows[0][1]), hostile);
  // std::get throws if the value came back as another type, so this checks the type as well; 12.5
  // is exact in binary, so plain equality will do.
  EXPECT_EQ(std::get<double>(ds.Rows[0][2]), 12.5);
  EXPECT_TRUE(IsNull(ds.Rows[1][1]));
  EXPECT_TRUE(IsNull(ds.Rows[1][2]));
  EXPECT_TRUE(LogTexts().empty()) << "nothing is logged without the record flag";
}

TEST_P(PoolTest, JsonFormOfResults) {
  ASSERT_TRUE(Exec("CREATE TABLE j (n INTEGER, s VARCHAR(20), d DATETIME)"));
  // A result without rows still names its columns, so it can be told from the empty string of a
  // failed query.
  EXPECT_EQ(fPool->SQLQuery("SELECT n, s, d FROM j", {}, false),
            R"({"RecordCount":0,"Fields":["n","s","d"],"Data":[]})");
  ASSERT_TRUE(Exec("INSERT INTO j (n, s, d) VALUES (:n, :s, :d)", {std::int64_t{42}, "a  b", "2024-06-15 08:00:00"}));
  ASSERT_TRUE(Exec("INSERT INTO j (n, s, d) VALUES (NULL, NULL, NULL)"));
  // Text columns of SQLite are memo columns: base64 of the text. Elsewhere the text itself, with
  // the run of two spaces removed by the compaction of the whole text.
  const std::string text = Sqlite() ? R"("YSAgYg==")" : R"("ab")";
  // Descending order puts the NULL row last on these databases, as they sort NULL below every
  // number. Each NULL becomes an empty string whatever its column's type, 42 stays an unquoted
  // number, and the date gains its milliseconds.
  EXPECT_EQ(fPool->SQLQuery("SELECT n, s, d FROM j ORDER BY n DESC", {}, false),
            R"({"RecordCount":2,"Fields":["n","s","d"],"Data":[[42,)" + text +
                R"(,"2024-06-15 08:00:00.000"],["","",""]]})");
}

TEST_P(PoolTest, FailingStatementReturnsItsFailureValueAndLogsOneLine) {
  TDataSet ds;
  // A marker: a query that cleared or refilled the data set before failing would lose it.
  ds.Fields.push_back({"kept", TFieldType::Integer});
  EXPECT_FALSE(fPool->SQLExec("INSERT INTO missing_table VALUES (1)", {}, false));
  EXPECT_EQ(fPool->SQLQuery("SELECT * FROM missing_table", {}, false), "");
  EXPECT_FALSE(fPool->SQLQuery("SELECT * FROM missing_table", {}, ds, false));
  ASSERT_EQ(ds.Fields.size(), 1u);
  EXPECT_EQ(ds.Fields[0].Name, "kept") << "the data set keeps its former content";
  const auto texts = LogTexts();
  // One line for each of the three failed calls, in call order; the prefix tells which form of
  // call it was.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_THAT(texts[0], ::testing::StartsWith("SQLExec Err "));
  EXPECT_THAT(texts[0], ::testing::EndsWith(" - INSERT INTO missing_table VALUES (1)"));
  EXPECT_THAT(texts[1], ::testing::StartsWith("SQLQuery(Json) Err "));
  EXPECT_THAT(texts[2], ::testing::StartsWith("SQLQuery(ClientDataSet) Err "));
  // The connection is still good for the next statement.
  EXPECT_TRUE(Exec("CREATE TABLE after_error (x INTEGER)"));
}

// Of the five calls, the two empty ones return false and write nothing although the flag is set,
// which leaves three lines.
TEST_P(PoolTest, RecordFlagLogsTheStatementAndEmptyExecLogsNothing) {
  EXPECT_FALSE(fPool->SQLExec("", {}, true));
  TDataSet ds;
  EXPECT_FALSE(fPool->SQLExec("", {}, ds, true));
  EXPECT_TRUE(fPool->SQLExec("CREATE TABLE r (x INTEGER)", {}, true));
  EXPECT_NE(fPool->SQLQuery("SELECT x FROM r", {}, true), "");
  EXPECT_TRUE(fPool->SQLQuery("SELECT x FROM r", {}, ds, true));
  EXPECT_THAT(LogTexts(), ::testing::ElementsAre("SQLExec - CREATE TABLE r (x INTEGER)",
                                                 "SQLQuery(Json) Result SELECT x FROM r",
                                                 "SQLQuery(ClientDataSet) Result SELECT x FROM r"));
}

TEST_P(PoolTest, NeverMoreConnectionsThanMaxPoolSize) {
  // A database of its own, because the limit of 2 is set in the Database.ini that the pool reads.
  TTestDatabase db(GetParam(), 2);
  auto pool = db.MakePool();
  ASSERT_TRUE(pool->SQLExec("CREATE TABLE c (x INTEGER)", {}, false));
  std::atomic<int> failures{0};
  std::atomic<int> most{0};
  {
    // Six threads share two connections, so callers have to take turns without any statement
    // failing. The block's end joins the threads, which makes the counters final before they are
    // checked and keeps the captured references valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // The thread number is captured by value because the loop goes on changing t; values such as
      // 514 (thread 5, round 14) are then distinct.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          if (!pool->SQLExec("INSERT INTO c (x) VALUES (:x)", {std::int64_t{t * 100 + i}}, false)) ++failures;
          int seen = pool->PoolCount();
          int m = most.load();
          // Raises the maximum without a lock: a failed exchange reloads m with the current value,
          // so the loop ends once this thread's count is stored or another thread has stored one
          // at least as high.
          while (seen > m && !most.compare_exchange_weak(m, seen)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2);
  TDataSet ds;
  ASSERT_TRUE(pool->SQLQuery("SELECT COUNT(*) FROM c", {}, ds, false));
  // 6 threads × 15 inserts: no row was lost or written twice.
  EXPECT_EQ(ValueAsInteger(ds.Rows.at(0).at(0)), 90);
}

TEST_P(PoolTest, StoredProcedures) {
  std::string result = "untouched";
  // SQLite has no stored procedures: a named call fails with one line, an empty name fails without
  // any.
  if (Sqlite()) {
    EXPECT_FALSE(fPool->SQLExecPro("p_add", {}, result, true, false));
    EXPECT_FALSE(fPool->SQLExecPro("", {}, result, true, false));
    const auto texts = LogTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], ::testing::StartsWith("SQLExecPro Err "));
    return;
  }
  ASSERT_TRUE(Exec("CREATE PROCEDURE p_add(IN a INT, IN b INT, INOUT acc INT, OUT total INT) "
                   "BEGIN SET acc = COALESCE(acc, 0) + 1; SET total = a + b + acc; END"));
  // Arguments are matched by name, whatever their order or case: "B" comes first and still reaches
  // b. The procedure raises acc from 10 to 11 and sets total to 2 + 3 + 11 = 16; the result is
  // that OUT value, not the changed acc.
  EXPECT_TRUE(fPool->SQLExecPro("p_add", {{"B", std::int64_t{3}}, {"a", std::int64_t{2}}, {"acc", std::int64_t{10}}},
                                result, true, true));
  EXPECT_EQ(result, "16");
  // A name that is not a procedure never reaches the statement text.
  EXPECT_FALSE(fPool->SQLExecPro("p_add`; DROP TABLE x; --", {}, result, true, false));
  const auto texts = LogTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "SQLExecPro - p_add");
  EXPECT_THAT(texts[1], ::testing::StartsWith("SQLExecPro Err no stored procedure named "));
}

// The server's connection id tells one session from another, so a different id after the kill
// proves that the pool opened a new connection.
TEST_P(PoolTest, LostConnectionIsReopened) {
  if (Sqlite()) GTEST_SKIP() << "an embedded database has no connection to lose";
  TManualClock clock;
  auto pool = fDb.MakePool(nullptr, &clock);
  TDataSet ds;
  ASSERT_TRUE(pool->SQLQuery("SELECT CONNECTION_ID()", {}, ds, false));
  const auto id = ValueAsInteger(ds.Rows.at(0).at(0));
  ASSERT_TRUE(id.has_value());
  // Exec() goes through the fixture's pool, a separate session, so the statement doesn't kill the
  // connection it runs on.
  ASSERT_TRUE(Exec("KILL CONNECTION " + std::to_string(*id)));
  // Long enough for the pool's check of an idle connection, yet far below the 36 s after which it
  // would be closed anyway; the new id is therefore due to the kill.
  clock.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(pool->SQLQuery("SELECT CONNECTION_ID()", {}, ds, false));
  EXPECT_NE(ValueAsInteger(ds.Rows.at(0).at(0)), id);
}

TEST_P(PoolTest, StatementKilledInFlightIsRetriedOnceOnAFreshConnection) {
  if (Sqlite()) GTEST_SKIP() << "an embedded database has no connection to lose";
  TManualClock clock;  // never moves: the check of an idle connection does not come into play
  // With a single connection allowed, the next statement is bound to meet the dead one.
  TTestDatabase db(GetParam(), 1);
  THSLog log("SQLConnPool.log", true, LogIn(db.Home() / "log"));
  auto pool = db.MakePool(&log, &clock);
  TDataSet ds;
  ASSERT_TRUE(pool->SQLQuery("SELECT CONNECTION_ID()", {}, ds, false));
  const auto id = ValueAsInteger(ds.Rows.at(0).at(0));
  ASSERT_TRUE(id.has_value());
  // Killed from a second session: the pool's only connection is gone.
  ASSERT_TRUE(Exec("KILL CONNECTION " + std::to_string(*id)));
  ASSERT_TRUE(pool->SQLExec("CREATE TABLE k (x INTEGER)", {}, false))
      << "the retry on a new connection succeeds";
  ASSERT_TRUE(pool->SQLQuery("SELECT CONNECTION_ID()", {}, ds, false));
  EXPECT_NE(ValueAsInteger(ds.Rows.at(0).at(0)), id);
  // The fresh connection took the place of the dead one, which no longer counts towards the limit.
  EXPECT_EQ(pool->PoolCount(), 1);
  // A statement that fails on a working connection is not repeated: one line, and the insert of
  // the row before the failing one is rolled back once, not applied twice.
  EXPECT_FALSE(
      pool->SQLExecBatch("INSERT INTO k (x) VALUES (:x)", {{std::int64_t{1}}, {std::string("x")}}, false));
  // The batch's first row was valid on its own; a count of 0 shows that it went with the second.
  ASSERT_TRUE(pool->SQLQuery("SELECT COUNT(*) FROM k", {}, ds, false));
  EXPECT_EQ(ValueAsInteger(ds.Rows.at(0).at(0)), 0);
  log.Flush();
  const auto texts = ReadLogTexts(db.Home() / "log" / "SQLConnPool.log");
  ASSERT_FALSE(texts.empty());
  EXPECT_THAT(texts.back(), ::testing::StartsWith("SQLExec Err "));
  // Counted over the whole log: the killed statement succeeded on its second try and left no error
  // line, so the only one comes from the batch, which is logged under SQLExec's prefix.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find(" Err ") != std::string::npos; }),
            1);
}

TEST_P(PoolTest, AStatementThatOutlastsTheTimeOutFails) {
  if (Sqlite())
    GTEST_SKIP() << "SQLite has no server to stop answering; its lock wait is covered by the readings";
  // The server answers SLEEP(8) after 8 s; the connection gives up after 1 s, opens again, tries
  // once more and gives up again.
  const auto ini = fDb.Home() / "config" / "Database.ini";
  // Appending works because the file has a single section and ends with a line break, so the new
  // key falls under [LOCAL].
  WriteFileBytes(ini, ReadFileBytes(ini) + "iExecTimeOut=1000\n");
  // The fixture's pool was created from the file as it was before, so the shorter time-out needs a
  // new pool.
  auto pool = fDb.MakePool(fLog.get());
  EXPECT_EQ(pool->SQLQuery("SELECT SLEEP(8)", {}, false), "");
  const auto texts = LogTexts();
  // LogTexts() has already dropped the first pool's lines. Both attempts at the statement together
  // leave a single failure line.
  ASSERT_EQ(texts.size(), 5u);  // the second pool's four creation lines, then the failure
  EXPECT_THAT(texts[4], ::testing::StartsWith("SQLQuery(Json) Err "));
  EXPECT_THAT(texts[4], ::testing::EndsWith(" - SELECT SLEEP(8)"));
  TDataSet ds;
  EXPECT_TRUE(pool->SQLQuery("SELECT 1", {}, ds, false)) << "the pool works on after the time-out";
}

// The cases share one table and build on each other, so their order matters: countAfter is the
// total so far, 0, 3, then 3 after each of the three failing batches, and 5 at the end. Each
// failing batch starts with a row that would fit, and an unchanged count shows that it was rolled
// back.
TEST_P(PoolTest, BatchRunsEveryRowInOneTransaction) {
  ASSERT_TRUE(Exec("CREATE TABLE b (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))"));
  struct TCase {
    const char* name;
    std::vector<TSqlParams> rows;
    bool ok;
    std::int64_t countAfter;
  };
  const TCase cases[] = {
      {"no rows", {}, true, 0},
      {"three rows",
       {{std::int64_t{1}, "a"}, {std::int64_t{2}, std::monostate{}}, {std::int64_t{3}, "c"}},
       true,
       3},
      {"a duplicate key in the last row keeps none",
       {{std::int64_t{4}, "d"}, {std::int64_t{1}, "x"}},
       false,
       3},
      {"another kind of value keeps none", {{std::int64_t{5}, "e"}, {"six", "f"}}, false, 3},
      {"another number of values keeps none", {{std::int64_t{7}, "g"}, {std::int64_t{8}}}, false, 3},
      {"a NULL first, then a text", {{std::int64_t{9}, std::monostate{}}, {std::int64_t{10}, "j"}}, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fPool->SQLExecBatch("INSERT INTO b (id, name) VALUES (:id, :name)", c.rows, false), c.ok);
    TDataSet ds;
    ASSERT_TRUE(fPool->SQLQuery("SELECT COUNT(*) FROM b", {}, ds, false));
    EXPECT_EQ(ValueAsInteger(ds.Rows.at(0).at(0)), c.countAfter);
  }
  TDataSet ds;
  // The batch's first row had NULL in this column. The text must still arrive whole, so a leading
  // NULL must not settle how later rows are bound.
  ASSERT_TRUE(fPool->SQLQuery("SELECT name FROM b WHERE id = 10", {}, ds, false));
  EXPECT_EQ(ValueAsString(ds.Rows.at(0).at(0)), "j");
  EXPECT_FALSE(fPool->SQLExecBatch("", {{std::int64_t{1}}}, true));
  EXPECT_EQ(LogTexts().size(), 3u) << "one line per failed batch, none for the empty statement";
}

// Whether a statement ran on the same connection as the one before or on a fresh one, told by a
// temporary table, which lives as long as its connection: an idle connection is closed after 36 s
// and any connection after 300 s, in use or not; short of that, the pool reuses it.
TEST_P(PoolTest, IdleAndOldConnectionsAreClosedOthersReused) {
  using std::chrono::seconds;
  struct TCase {
    const char* name;
    // After a false the marker table is gone for good, so a false can only be the last entry of a
    // case.
    std::vector<std::pair<seconds, bool>> statements;  // wait, then a statement: on the same connection?
  };
  // The last case keeps each pause at 29 s, below the idle limit, so only age can close the
  // connection: ten statements reach 290 s and still find it, the eleventh comes at 319 s, past
  // 300.
  const TCase cases[] = {
      {"idle for 35 s", {{seconds(35), true}}},
      {"idle for 37 s", {{seconds(37), false}}},
      {"in use every 29 s for 290 s, then once more",
       {{seconds(29), true}, {seconds(29), true}, {seconds(29), true}, {seconds(29), true}, {seconds(29), true},
        {seconds(29), true}, {seconds(29), true}, {seconds(29), true}, {seconds(29), true}, {seconds(29), true},
        {seconds(29), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TManualClock clock;
    auto pool = fDb.MakePool(nullptr, &clock);
    ASSERT_TRUE(pool->SQLExec("CREATE TEMPORARY TABLE mark (x INTEGER)", {}, false));
    int at = 0;
    for (const auto& [wait, same] : c.statements) {
      clock.Advance(wait);
      at += static_cast<int>(wait.count());
      TDataSet ds;
      // A fresh connection doesn't know the temporary table, so there the query itself fails; its
      // success is the answer to "same connection?".
      EXPECT_EQ(pool->SQLQuery("SELECT COUNT(*) FROM mark", {}, ds, false), same) << "at " << at << " s";
      // Still one: a closed connection is replaced, not kept beside the new one.
      EXPECT_EQ(pool->PoolCount(), 1) << "at " << at << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Db, PoolTest, ::testing::Values(TTestDb::SQLite, TTestDb::MariaDB, TTestDb::MariaDBOdbc), TestDbName);

}  // namespace
}  // namespace vantrel::test
