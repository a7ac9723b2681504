// Readings stored per second through the reading writer: UpdateCollectData on the device registry
// (what a receive thread does) for every meter of a site, until the writer has committed them all.
// The MariaDB case runs when VANTREL_TEST_MARIADB_DIR names a running test server
// (scripts/test-mariadb start DIR).
#include <benchmark/benchmark.h>

#include <memory>

#include "service/links/ReadingWriter.h"
#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"

namespace vantrel {
namespace {

using test::MeterSN;
using test::TTestDatabase;
using test::TTestDb;

constexpr int kMeters = 10000;

void StoreReadings(benchmark::State& state, TTestDb kind) {
  TTestDatabase db(kind);
  if (!db.Available()) {
    state.SkipWithError(db.WhyNot().c_str());
    return;
  }
  auto pool = db.MakePool();
  TReadingWriter writer(*pool, SystemClock());
  TDevices devices(pool.get(), SystemClock(), &writer);
  devices.LoadFromDB();
  std::vector<TSqlParams> rows;
  for (int i = 0; i < kMeters; ++i)
    rows.push_back({MeterSN(i), std::int64_t{2}, std::string("GW"), std::int64_t{1}});
  pool->SQLExecBatch("INSERT INTO t_b_device (sn, linktype, gatewayid, wayid) VALUES (:a, :b, :c, :d)", rows,
                     false);
  devices.LoadFromDB();
  const std::string json =
      R"({"deviceTime":"2024-06-15 08:00:00","elecZ":1234.5,"elecJ":0,"elecF":1234.5,"elecP":0,"elecG":0,"balance":-1})";
  double t = 45000.0;
  for (auto _ : state) {
    for (int i = 0; i < kMeters; ++i) devices.UpdateCollectData(MeterSN(i), t, json);
    if (!writer.WaitIdle(std::chrono::minutes(5))) state.SkipWithError("the writer did not finish");
    t += 1.0 / 86400;
  }
  const auto counts = writer.Counts();
  if (counts.failedBatches > 0 || counts.refused > 0) state.SkipWithError("readings were refused or failed");
  state.counters["batches"] = static_cast<double>(counts.batches);
  state.counters["coalesced"] = static_cast<double>(counts.coalesced);
  state.SetItemsProcessed(state.iterations() * kMeters);
}
BENCHMARK_CAPTURE(StoreReadings, SQLite, TTestDb::SQLite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StoreReadings, MariaDB, TTestDb::MariaDB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
