#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include <functional>
#include <thread>

#include "service/core/LogFile.h"
#include "service/core/ServiceLogs.h"
#include "service/links/ReadingWriter.h"
#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test {
namespace {

class DevicesTest : public ::testing::TestWithParam<TTestDb> {
 protected:
  void SetUp() override {
    VANTREL_REQUIRE_DATABASE(fDb);
    fPool = fDb.MakePool();
    fDevices = std::make_unique<TDevices>(fPool.get(), fClock);
    ASSERT_TRUE(fDevices->LoadFromDB()) << "an empty table is created and loads";
    ASSERT_EQ(fDevices->Count(), 0);
  }
  void InsertRow(const std::string& sn, int linkType, const std::string& gw, int way) {
    ASSERT_TRUE(fPool->SQLExec("INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) VALUES (:a, :b, :c, :d)",
                               {sn, std::int64_t{linkType}, gw, std::int64_t{way}}, false));
  }
  TDataSet Rows() {
    TDataSet ds;
    EXPECT_TRUE(fPool->SQLQuery("SELECT sn, linktype, gatewayid, wayid, collecttime, collectJson FROM t_b_device "
                                "ORDER BY sn",
                                {}, ds, false));
    return ds;
  }

  TManualClock fClock;
  TTestDatabase fDb{GetParam()};
  std::unique_ptr<TSQLConnPool> fPool;
  std::unique_ptr<TDevices> fDevices;
};

TEST_P(DevicesTest, LinkTypeComesFromTheGatewayID) {
  InsertRow("000000000001", 2, "4G_ELEC_DEVICE", 0);
  InsertRow("000000000002", 1, "GW01", 3);
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_EQ(fDevices->Count(), 2);
  const auto own = fDevices->LocateBySN("000000000001");
  const auto behind = fDevices->LocateBySN("000000000002");
  ASSERT_TRUE(own && behind);
  EXPECT_EQ(own->LinkType(), TLinkType::Own4G);
  EXPECT_EQ(behind->LinkType(), TLinkType::Gateway);
  EXPECT_EQ(behind->GatewayID(), "GW01");
  EXPECT_EQ(behind->WayID(), 3);
  EXPECT_EQ(own->CollectTime(), 0.0);
  EXPECT_EQ(own->ReTrySendCount(), 1);
}

TEST_P(DevicesTest, UpdateOrInsertChecksItsArguments) {
  struct TCase {
    const char* sn;
    const char* gw;
    int way;
    bool ok;
  };
  const TCase cases[] = {{"A1", "GW", -1, false}, {"A2", "GW", 5, false}, {"", "GW", 1, false},
                         {"A3", "", 1, false},    {"A4", "GW", 0, true},  {"A5", "GW", 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn + std::string("/") + std::to_string(c.way));
    EXPECT_EQ(fDevices->UpdateOrInsert(c.sn, 2, c.gw, c.way), c.ok);
  }
  const TDataSet rows = Rows();
  ASSERT_EQ(rows.RecordCount(), 2u);
  EXPECT_EQ(ValueAsString(rows.Rows[0][0]), "A4");
  EXPECT_EQ(ValueAsString(rows.Rows[1][0]), "A5");
  EXPECT_EQ(fDevices->Count(), 0) << "entries change only at the next load";
}

TEST_P(DevicesTest, QuotesAreStoredAndFound) {
  const std::string sn = "12'34\"56--;";
  const std::string gw = "GW'); DROP TABLE t_b_device; --";
  ASSERT_TRUE(fDevices->UpdateOrInsert(sn, 2, gw, 1));
  ASSERT_TRUE(fDevices->LoadFromDB());
  const auto item = fDevices->LocateBySN(sn);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GatewayID(), gw);
  ASSERT_TRUE(fDevices->UpdateCollectData(sn, 45000.5, R"({"a":"it's"})"));
  ASSERT_TRUE(fDevices->LoadFromDB());
  EXPECT_EQ(fDevices->LocateBySN(sn)->Collect().CollectJson, R"({"a":"it's"})");
}

TEST_P(DevicesTest, ReadingIsStoredAndSurvivesRegistration) {
  ASSERT_TRUE(fDevices->UpdateOrInsert("000000000009", 1, "4G_ELEC_DEVICE", 0));
  ASSERT_TRUE(fDevices->LoadFromDB());
  const auto item = fDevices->LocateBySN("000000000009");
  ASSERT_TRUE(item);
  item->SetInsertTime(7.0);
  // 2024-06-15 08:00:00
  const TDateTime when = EncodeDateTime({2024, 6, 15, 8, 0, 0, 0});
  ASSERT_TRUE(fDevices->UpdateCollectData("000000000009", when, R"({"elecZ":1234.5})"));
  EXPECT_EQ(item->Collect().CollectTime, when);
  EXPECT_EQ(item->Collect().CollectJson, R"({"elecZ":1234.5})");
  EXPECT_EQ(item->InsertTime(), 0.0);

  TDataSet rows = Rows();
  ASSERT_EQ(rows.RecordCount(), 1u);
  EXPECT_EQ(ValueAsDateTime(rows.Rows[0][4]), when);

  // The device-list synchronisation writes the row again: the reading is kept.
  ASSERT_TRUE(fDevices->UpdateOrInsert("000000000009", 2, "GW7", 2));
  rows = Rows();
  EXPECT_EQ(ValueAsString(rows.Rows[0][2]), "GW7");
  EXPECT_EQ(ValueAsString(rows.Rows[0][5]), R"({"elecZ":1234.5})");
  ASSERT_TRUE(fDevices->LoadFromDB());
  const auto reloaded = fDevices->LocateBySN("000000000009");
  EXPECT_EQ(reloaded->LinkType(), TLinkType::Gateway);
  EXPECT_EQ(reloaded->Collect().CollectTime, when);
  EXPECT_NE(reloaded, item) << "a reload makes new entries";
  EXPECT_EQ(item->SN(), "000000000009") << "the old entry stays usable while held";
}

TEST_P(DevicesTest, UnknownMeterWritesNothing) {
  InsertRow("000000000001", 2, "GW", 1);
  // Not loaded yet: the registry does not know it.
  EXPECT_FALSE(fDevices->UpdateCollectData("000000000001", 45000.0, "{}"));
  EXPECT_FALSE(fDevices->UpdateCollectData("", 45000.0, "{}"));
  EXPECT_TRUE(IsNull(Rows().Rows.at(0).at(5)));
}

TEST_P(DevicesTest, LookupsByTextAndHandle) {
  InsertRow("", 2, "GW", 1);
  InsertRow("000000000001", 2, "GW", 1);
  InsertRow("000000000002", 1, "4G_ELEC_DEVICE", 0);
  ASSERT_TRUE(fDevices->LoadFromDB());
  EXPECT_EQ(fDevices->LocateBySN(""), nullptr);
  EXPECT_EQ(fDevices->LocateBySN("00000000000"), nullptr);

  fDevices->LocateBySN("000000000001")->SetLinkHandle(77);
  fDevices->LocateBySN("000000000002")->SetLinkHandle(78);
  EXPECT_EQ(fDevices->locateByHandle(77), nullptr) << "a meter behind a gateway is never found by handle";
  EXPECT_EQ(fDevices->locateByHandle(78), fDevices->LocateBySN("000000000002"));
  EXPECT_EQ(fDevices->Items(3), nullptr);
}

// Finding a meter by its connection uses the binding noted at its report, but never trusts it: a
// meter re-bound elsewhere, two meters on one connection and a reload all give what a walk of the
// registry in order would.
TEST_P(DevicesTest, NotedBindingsGiveWhatAWalkInOrderGives) {
  for (const char* sn : {"000000000001", "000000000002", "000000000003"}) InsertRow(sn, 1, "4G_ELEC_DEVICE", 0);
  ASSERT_TRUE(fDevices->LoadFromDB());
  const auto a = fDevices->LocateBySN("000000000001");
  const auto b = fDevices->LocateBySN("000000000002");
  const auto c = fDevices->LocateBySN("000000000003");
  const auto bind = [&](const TDeviceItemPtr& meter, TLinkHandle handle) {
    meter->SetLinkHandle(handle);
    fDevices->NoteBinding(handle, meter);
  };

  bind(c, 5);
  EXPECT_EQ(fDevices->locateByHandle(5), c);
  c->SetLinkHandle(6);  // moved on without a note
  EXPECT_EQ(fDevices->locateByHandle(5), nullptr);
  EXPECT_EQ(fDevices->locateByHandle(6), c);

  bind(b, 7);
  bind(a, 7);
  EXPECT_EQ(fDevices->locateByHandle(7), a) << "both bound: the first in order";
  bind(c, 7);
  EXPECT_EQ(fDevices->locateByHandle(7), a);
  EXPECT_EQ(fDevices->UnbindHandle(7), 3);
  EXPECT_EQ(fDevices->locateByHandle(7), nullptr);

  bind(b, 8);
  ASSERT_TRUE(fDevices->LoadFromDB());
  EXPECT_EQ(fDevices->locateByHandle(8), b) << "a reload keeps a listed meter's binding";
}

TEST_P(DevicesTest, RowThatCannotBeReadLoadsWithLinkTypeZero) {
  if (GetParam() != TTestDb::SQLite) GTEST_SKIP() << "only SQLite lets a text into the date-time column";
  InsertRow("000000000001", 2, "GW", 1);
  InsertRow("000000000002", 2, "GW", 2);
  ASSERT_TRUE(fPool->SQLExec("UPDATE t_b_device SET collecttime = 'yesterday' WHERE sn = '000000000001'", {}, false));
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_EQ(fDevices->Count(), 2);
  const auto bad = fDevices->LocateBySN("000000000001");
  EXPECT_EQ(bad->LinkType(), TLinkType::Unread);
  EXPECT_EQ(bad->GatewayID(), "GW");
  EXPECT_EQ(bad->WayID(), 1);
  EXPECT_EQ(fDevices->LocateBySN("000000000002")->LinkType(), TLinkType::Gateway);
}

TEST_P(DevicesTest, FailedLoadKeepsTheEntries) {
  InsertRow("000000000001", 2, "GW", 1);
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_TRUE(fPool->SQLExec("DROP TABLE t_b_device", {}, false));
  // The table is gone and the registry believes it exists: the query fails.
  EXPECT_FALSE(fDevices->LoadFromDB());
  EXPECT_EQ(fDevices->Count(), 1);
}

// The hourly reload: a meter still listed as it was keeps its entry, so its connection, its queue and
// its command in flight; a meter whose row changed gets a new entry (on its own link it keeps its
// connection); a meter no longer listed leaves, handed back with its commands.
TEST_P(DevicesTest, ReloadKeepsWhatAListedMeterHas) {
  InsertRow("000000000001", 1, "4G_ELEC_DEVICE", 0);  // stays as it is
  InsertRow("000000000002", 2, "GW", 1);              // moves to another way
  InsertRow("000000000003", 1, "4G_ELEC_DEVICE", 0);  // leaves the list
  InsertRow("000000000004", 1, "4G_ELEC_DEVICE", 0);  // its row changes, still on its own link
  ASSERT_TRUE(fDevices->LoadFromDB());
  const auto stays = fDevices->LocateBySN("000000000001");
  const auto moves = fDevices->LocateBySN("000000000002");
  const auto leaves = fDevices->LocateBySN("000000000003");
  const auto renamed = fDevices->LocateBySN("000000000004");
  stays->SetLinkHandle(11);
  fDevices->NoteBinding(11, stays);
  renamed->SetLinkHandle(44);
  fDevices->NoteBinding(44, renamed);
  const std::string action = "1790000000000000000001";
  for (const auto& meter : {stays, moves, leaves}) {
    ASSERT_TRUE(test::Add(*meter, action, R"({"command":"0311"})", false));
    ASSERT_TRUE(test::Add(*meter, "17", R"({"command":"0811"})", false));
    std::string name, json;
    TResultCode code{};
    ASSERT_TRUE(test::Get(*meter, name, json, code));
  }

  ASSERT_TRUE(fPool->SQLExec("UPDATE t_b_device SET wayid = 2 WHERE sn = '000000000002'", {}, false));
  ASSERT_TRUE(fPool->SQLExec("UPDATE t_b_device SET wayid = 1 WHERE sn = '000000000004'", {}, false));
  ASSERT_TRUE(fPool->SQLExec("DELETE FROM t_b_device WHERE sn = '000000000003'", {}, false));
  std::vector<TDeviceItemPtr> left;
  ASSERT_TRUE(fDevices->LoadFromDB(&left));

  EXPECT_EQ(fDevices->LocateBySN("000000000001"), stays) << "the same entry";
  EXPECT_EQ(fDevices->locateByHandle(11), stays);
  EXPECT_EQ(stays->CurrCmd().Cmd, action);
  EXPECT_EQ(stays->CmdCount(), 2u);

  const auto moved = fDevices->LocateBySN("000000000002");
  EXPECT_NE(moved, moves);
  EXPECT_EQ(moved->WayID(), 2);
  EXPECT_EQ(moved->CmdCount(), 0u);
  EXPECT_EQ(fDevices->LocateBySN("000000000003"), nullptr);
  const auto own = fDevices->LocateBySN("000000000004");
  EXPECT_NE(own, renamed);
  EXPECT_EQ(own->LinkHandle(), 44u) << "still on the connection it reported on";
  EXPECT_EQ(fDevices->locateByHandle(44), own);

  std::vector<std::string> leftSNs;
  for (const auto& meter : left) leftSNs.push_back(meter->SN());
  std::sort(leftSNs.begin(), leftSNs.end());
  EXPECT_EQ(leftSNs, (std::vector<std::string>{"000000000002", "000000000003", "000000000004"}));
  EXPECT_EQ(leaves->TakeAll(), (std::vector<std::string>{action, "17"}));
  EXPECT_EQ(leaves->CurrCmd().Cmd, "");
  EXPECT_EQ(leaves->CmdCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Db, DevicesTest, ::testing::Values(TTestDb::SQLite, TTestDb::MariaDB, TTestDb::MariaDBOdbc), TestDbName);

TEST(Devices, WithoutADatabaseEveryOperationFailsQuietly) {
  TManualClock clock;
  TDevices devices(nullptr, clock);
  EXPECT_FALSE(devices.LoadFromDB());
  EXPECT_FALSE(devices.UpdateOrInsert("A", 2, "GW", 1));
  EXPECT_EQ(devices.Count(), 0);
}

// ---- the reading writer -----------------------------------------------------------------------

using ::testing::HasSubstr;

// Polls `done` for a bounded time (the writer works on its own thread).
// Holds SQLite's write lock on a database from a connection of its own, as a writer of another
// process would: every write of the pool waits for it, for at most its lock time-out.
class TWriteLock {
 public:
  explicit TWriteLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.string().c_str(), &fDb) != SQLITE_OK) return;
    fHeld = sqlite3_exec(fDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~TWriteLock() {
    Release();
    sqlite3_close(fDb);
  }
  bool Held() const { return fHeld; }
  void Release() {
    if (fHeld) sqlite3_exec(fDb, "ROLLBACK", nullptr, nullptr, nullptr);
    fHeld = false;
  }

 private:
  sqlite3* fDb = nullptr;
  bool fHeld = false;
};

TLogOptions LogIn(const std::filesystem::path& folder) {
  TLogOptions options;
  options.folder = folder;
  return options;
}

// A SQLite device registry of ten meters with a reading writer (batches of three, a manual clock),
// the writer's log in SYS.log of the test's home, and statements that wait at most a second for a
// lock.
class ReadingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ini = fDb.Home() / "config" / "Database.ini";
    WriteFileBytes(ini, ReadFileBytes(ini) + "iExecTimeOut=1000\n");
    fPool = fDb.MakePool();
    TDevices loader(fPool.get(), fClock);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(loader.UpdateOrInsert(MeterSN(i), 2, "GW", 1));
  }
  void Start(TReadingWriterOptions options) { Start(options, fClock); }
  void Start(TReadingWriterOptions options, TClock& clock) {
    options.log = &fLog;
    fWriter = std::make_unique<TReadingWriter>(*fPool, clock, options);
    fDevices = std::make_unique<TDevices>(fPool.get(), fClock, fWriter.get());
    ASSERT_TRUE(fDevices->LoadFromDB());
  }
  std::string StoredJson(int meter) {
    TDataSet ds;
    EXPECT_TRUE(
        fPool->SQLQuery("SELECT collectJson FROM t_b_device WHERE sn = :sn", {MeterSN(meter)}, ds, false));
    return ds.RecordCount() == 1 ? ValueAsString(ds.Rows[0][0]) : "?";
  }
  std::vector<std::string> LogTexts() {
    fLog.Flush();
    return ReadLogTexts(fDb.Home() / "log" / "SYS.log");
  }
  std::filesystem::path DbFile() const { return fDb.Home() / "config" / "test.db"; }
  static std::string Json(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

  TManualClock fClock;
  TTestDatabase fDb{TTestDb::SQLite};
  THSLog fLog{"SYS.log", true, LogIn(fDb.Home() / "log")};
  std::unique_ptr<TSQLConnPool> fPool;
  std::unique_ptr<TReadingWriter> fWriter;
  std::unique_ptr<TDevices> fDevices;
};

TEST_F(ReadingWriterTest, TheEntryChangesAtOnceAndTheRowsFollowInBatches) {
  TReadingWriterOptions options;
  options.batchMax = 3;
  Start(options);
  TWriteLock lock(DbFile());
  ASSERT_TRUE(lock.Held());
  const auto meter = fDevices->LocateBySN(MeterSN(0));
  meter->SetInsertTime(7.0);
  // The database is locked: the reading cannot be stored, yet the call returns and the entry has it.
  ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(0), 45000.0, Json(0)));
  EXPECT_EQ(meter->Collect().CollectTime, 45000.0);
  EXPECT_EQ(meter->Collect().CollectJson, Json(0));
  EXPECT_EQ(meter->InsertTime(), 0.0);
  EXPECT_EQ(StoredJson(0), "") << "readers are not blocked by the lock; the row is not written yet";
  ASSERT_TRUE(Eventually([&] { return fWriter->Counts().failedBatches >= 1; }));
  // Nine more while the writer waits to try again: they wait with the first, in their order.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(i), 45000.0 + i, Json(i)));
  EXPECT_EQ(fWriter->Counts().waiting, 10u);
  lock.Release();
  ASSERT_TRUE(fWriter->WaitIdle(std::chrono::seconds(30)));
  const auto counts = fWriter->Counts();
  EXPECT_EQ(counts.stored, 10u);
  EXPECT_EQ(counts.batches, 4u) << "3 + 3 + 3 + 1, one transaction each";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(StoredJson(i), Json(i)) << i;
  EXPECT_THAT(LogTexts(), ::testing::Contains(HasSubstr("[读数写入]写入失败 - 等待写入[")));
  EXPECT_THAT(LogTexts(), ::testing::Contains(HasSubstr("[读数写入]写入恢复 - 此前失败[")));
  // Reloading the list keeps a reading the row does not have yet.
  TWriteLock again(DbFile());
  ASSERT_TRUE(again.Held());
  ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(5), 46000.0, Json(55)));
  ASSERT_TRUE(fDevices->LoadFromDB());
  EXPECT_EQ(StoredJson(5), Json(5));
  EXPECT_EQ(fDevices->LocateBySN(MeterSN(5))->Collect().CollectJson, Json(55));
}

TEST_F(ReadingWriterTest, WaitingReadingsOfOneMeterKeepTheNewestAndTheBoundCountsTheRest) {
  TReadingWriterOptions options;
  options.batchMax = 1;                         // the writer holds meter 0 only; the others wait in the queue
  options.reportEvery = std::chrono::hours(1);  // the writer's retries move the clock
  Start(options);
  fWriter->SetLimits(3, std::chrono::seconds(10));
  TWriteLock lock(DbFile());
  ASSERT_TRUE(lock.Held());
  ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(0), 45000.0, Json(0)));
  ASSERT_TRUE(Eventually([&] { return fWriter->Counts().failedBatches >= 1; }));
  struct TCase {
    int meter;
    TDateTime time;
    int json;
    bool queued;
  };
  const TCase cases[] = {
      {1, 45001.0, 1, true},   {1, 45002.0, 11, true},  // replaces the waiting one
      {1, 45000.5, 111, true},                          // older than the waiting one: kept out
      {2, 45001.0, 2, true},                            // the third reading waiting: the bound
      {3, 45001.0, 3, false},  {4, 45001.0, 4, false},  // refused and counted
      {2, 45003.0, 22, true},                           // a waiting meter still takes a newer one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(fDevices->UpdateCollectData(MeterSN(c.meter), c.time, Json(c.json)), c.queued);
    EXPECT_EQ(fDevices->LocateBySN(MeterSN(c.meter))->Collect().CollectJson, Json(c.json))
        << "the entry has the reading whether or not it is queued";
  }
  auto counts = fWriter->Counts();
  EXPECT_EQ(counts.refused, 2u);
  EXPECT_EQ(counts.coalesced, 3u);
  EXPECT_EQ(counts.waiting, 3u);
  lock.Release();
  ASSERT_TRUE(fWriter->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(StoredJson(1), Json(11));
  EXPECT_EQ(StoredJson(2), Json(22));
  EXPECT_EQ(StoredJson(3), "");
  ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(4), 45004.0, Json(4)));
  // One line when the streak began (both refusals fell in the same second), one when it ended.
  EXPECT_THAT(
      LogTexts(),
      ::testing::IsSupersetOf(
          {"[读数写入]队列已满[3] - 读数未保存 - 编号[000000000003] - 本轮未保存[1]条 - 累计未保存[1]条",
           "[读数写入]队列恢复 - 本轮未保存[2]条 - 累计未保存[2]条"}));
  EXPECT_THAT(LogTexts(),
              ::testing::Not(::testing::Contains(HasSubstr("编号[000000000004] - 本轮未保存[2]条"))));
}

TEST_F(ReadingWriterTest, StopWaitsABoundedTimeAndCountsWhatItCouldNotStore) {
  TReadingWriterOptions options;
  options.stopWait = std::chrono::seconds(3);
  Start(options);
  TWriteLock lock(DbFile());
  ASSERT_TRUE(lock.Held());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(i), 45000.0 + i, Json(i)));
  const auto stopAt = fClock.Steady();
  fWriter->Stop();  // returns once the writer's clock is past the stop wait: the lock never goes
  EXPECT_GE(fClock.Steady() - stopAt, std::chrono::seconds(3));
  const auto counts = fWriter->Counts();
  EXPECT_EQ(counts.stored, 0u);
  EXPECT_EQ(counts.unstored, 5u);
  EXPECT_FALSE(fDevices->UpdateCollectData(MeterSN(6), 45006.0, Json(6)))
      << "nothing is queued after the stop";
  EXPECT_EQ(fWriter->Counts().refused, 1u);
  EXPECT_THAT(LogTexts(),
              ::testing::Contains("[读数写入]停止 - 已保存[0]条 - 未保存[5]条 - 队列满未保存[0]条"));
  EXPECT_THAT(LogTexts(),
              ::testing::Contains(HasSubstr("[读数写入]已停止 - 读数未保存 - 编号[000000000006]")));
}

TEST_F(ReadingWriterTest, StopEndsThePauseBetweenTwoTries) {
  TReadingWriterOptions options;
  // A real pause of an hour: without an end at Stop, this test hangs.
  options.retryPause = options.retryPauseMax = std::chrono::hours(1);
  options.stopWait = std::chrono::seconds(1);
  Start(options, SystemClock());
  TWriteLock lock(DbFile());
  ASSERT_TRUE(lock.Held());
  ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(0), 45000.0, Json(0)));
  ASSERT_TRUE(Eventually([&] { return fWriter->Counts().failedBatches >= 1; }));
  fWriter->Stop();
  EXPECT_EQ(fWriter->Counts().unstored, 1u);
}

TEST_F(ReadingWriterTest, StopWritesWhatWaitsWhenTheDatabaseAnswers) {
  Start({});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fDevices->UpdateCollectData(MeterSN(i), 45000.0 + i, Json(i)));
  fWriter->Stop();
  EXPECT_EQ(fWriter->Counts().stored, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(StoredJson(i), Json(i)) << i;
  EXPECT_THAT(LogTexts(), ::testing::Not(::testing::Contains(HasSubstr("[读数写入]停止"))))
      << "a stop that stored everything is a debug line only";
}

}  // namespace
}  // namespace vantrel::test
