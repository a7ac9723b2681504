#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"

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
  EXPECT_EQ(own->LinkType(), 1);
  EXPECT_EQ(behind->LinkType(), 2);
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
  EXPECT_EQ(reloaded->LinkType(), 2);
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

TEST_P(DevicesTest, RowThatCannotBeReadLoadsWithLinkTypeZero) {
  if (GetParam() != TTestDb::SQLite) GTEST_SKIP() << "only SQLite lets a text into the date-time column";
  InsertRow("000000000001", 2, "GW", 1);
  InsertRow("000000000002", 2, "GW", 2);
  ASSERT_TRUE(fPool->SQLExec("UPDATE t_b_device SET collecttime = 'yesterday' WHERE sn = '000000000001'", {}, false));
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_EQ(fDevices->Count(), 2);
  const auto bad = fDevices->LocateBySN("000000000001");
  EXPECT_EQ(bad->LinkType(), 0);
  EXPECT_EQ(bad->GatewayID(), "GW");
  EXPECT_EQ(bad->WayID(), 1);
  EXPECT_EQ(fDevices->LocateBySN("000000000002")->LinkType(), 2);
}

TEST_P(DevicesTest, FailedLoadKeepsTheEntries) {
  InsertRow("000000000001", 2, "GW", 1);
  ASSERT_TRUE(fDevices->LoadFromDB());
  ASSERT_TRUE(fPool->SQLExec("DROP TABLE t_b_device", {}, false));
  // The table is gone and the registry believes it exists: the query fails.
  EXPECT_FALSE(fDevices->LoadFromDB());
  EXPECT_EQ(fDevices->Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Db, DevicesTest, ::testing::Values(TTestDb::SQLite, TTestDb::MariaDB), TestDbName);

TEST(Devices, WithoutADatabaseEveryOperationFailsQuietly) {
  TManualClock clock;
  TDevices devices(nullptr, clock);
  EXPECT_FALSE(devices.LoadFromDB());
  EXPECT_FALSE(devices.UpdateOrInsert("A", 2, "GW", 1));
  EXPECT_EQ(devices.Count(), 0);
}

}  // namespace
}  // namespace vantrel::test
