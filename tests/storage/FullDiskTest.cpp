// A SQLite database on a file system filled to the last byte (a tmpfs of the test's own; skipped
// where the test may not mount one): a write its files refuse sets the metric the health check
// reports, a read leaves it, and the next write that works clears it with one line. POSIX only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/core/LogFile.h"
#include "service/core/ServiceMetrics.h"
#include "service/storage/ConnectionPool.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

TEST(PoolOnAFullDisk, AWriteRefusedByItsFilesIsReportedUntilOneWorks) {
  TSmallFileSystem small(512 * 1024);
  if (!small.Mounted()) GTEST_SKIP() << small.WhyNot();
  WriteFileBytes(small.Path() / "config" / "Database.ini", "[LOCAL]\nsType=SQLite\nsDataName=full.db\n");
  TTempDir logs;
  TLogOptions logOptions;
  logOptions.folder = logs.Path();
  THSLog log("SQLConnPool.log", true, logOptions);
  metrics::TServiceMetrics counts;
  const metrics::TGauge& failing = counts.dbWriteFailing;
  {
    TSQLConnPool pool(TDataBaseChannel::iDBChlServer, SystemClock(),
                      {.appPath = small.Path(), .log = &log, .metrics = &counts});
    ASSERT_TRUE(pool.SQLExec("CREATE TABLE t (v TEXT)", {}, false));
    ASSERT_TRUE(pool.SQLExec("INSERT INTO t VALUES (:v)", {std::string("first")}, false));
    EXPECT_EQ(failing.Value(), 0);

    ASSERT_GT(small.Fill(), 0u);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {  // 200 × 8 KB: more than the whole file system
      refused = !pool.SQLExec("INSERT INTO t VALUES (:v)", {std::string(8000, 'x')}, false);
    }
    ASSERT_TRUE(refused) << "the full file system took every row";
    EXPECT_EQ(failing.Value(), 1);
    TDataSet rows;
    EXPECT_TRUE(pool.SQLQuery("SELECT v FROM t WHERE v = 'first'", {}, rows, false));
    EXPECT_EQ(failing.Value(), 1) << "a read says nothing about writing";

    small.Free();
    EXPECT_TRUE(pool.SQLExec("INSERT INTO t VALUES (:v)", {std::string("after")}, false));
    EXPECT_EQ(failing.Value(), 0);
  }
  log.Flush();
  const auto texts = ReadLogTexts(logs.Path() / "SQLConnPool.log");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("[DB]写入恢复 - "); }),
            1)
      << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace vantrel::test
