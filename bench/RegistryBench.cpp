// Registries: command queue cycles, meter lookups among many meters, readings stored per second.
// UpdateCollectData on MariaDB runs when VANTREL_TEST_MARIADB_DIR names a running test server
// (scripts/test-mariadb start DIR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"

namespace vantrel {
namespace {

using test::TTestDatabase;
using test::MeterSN;
using test::TTestDb;

// One add, hand-out and finish on a queue.
void Cycle(TCmdQueue& q) {
  TResultCode code{};
  q.CmdAdd(MakeCommand("1712345678901234567", R"({"electricDeviceNum":"000000000001","command":"0311"})"), false);
  TCommandPtr command;
  q.CmdGet(command, code);
  // The pointer stays null when nothing was handed out. On a queue shared by several threads the
  // command finished here may be one that another thread added.
  if (command) q.CmdFinish(*command, false, 200);
}

// All threads of a run share the static pointer. Thread 0 sets it before the loop and frees it
// after; this works because the library holds every thread at the loop's start and end until the
// others arrive, so the queue must not be touched outside the loop.
void BM_CmdCycle_OneEntry(benchmark::State& state) {
  static TCmdQueue* shared = nullptr;
  if (state.thread_index() == 0) shared = new TCmdQueue(SystemClock());
  for (auto _ : state) Cycle(*shared);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_CmdCycle_OneEntry)->Threads(1)->Threads(4)->UseRealTime();

void BM_CmdCycle_1000Entries(benchmark::State& state) {
  static std::vector<std::unique_ptr<TCmdQueue>>* queues = nullptr;
  if (state.thread_index() == 0) {
    queues = new std::vector<std::unique_ptr<TCmdQueue>>();
    for (int i = 0; i < 1000; ++i) queues->push_back(std::make_unique<TCmdQueue>(SystemClock()));
  }
  // Threads start 250 queues apart (0, 250, 500, 750), so four of them begin on different queues.
  // A fifth would start at 1000, past the end, so a higher thread count needs another spacing.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 250;
  for (auto _ : state) {
    Cycle(*(*queues)[i]);
    if (++i == 1000) i = 0;
  }
  // Each thread reports its own iterations and the library adds them up.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete queues;
    queues = nullptr;
  }
}
BENCHMARK(BM_CmdCycle_1000Entries)->Threads(1)->Threads(4)->UseRealTime();

// A registry of n meters loaded from SQLite (filled in one statement).
struct TLoadedRegistry {
  // The second load brings the filled meters into the registry; the first ran before they existed.
  explicit TLoadedRegistry(int n) : db(TTestDb::SQLite), pool(db.MakePool()), devices(pool.get(), SystemClock()) {
    devices.LoadFromDB();
    test::FillMeters(*pool, n, 100);
    devices.LoadFromDB();
  }
  // Declaration order matters: the pool is made from the database and the registry holds a raw
  // pointer to the pool, so destruction must run in reverse.
  TTestDatabase db;
  std::unique_ptr<TSQLConnPool> pool;
  TDevices devices;
};

void BM_LocateBySN(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TLoadedRegistry r(n);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.devices.LocateBySN(MeterSN(i)));
    // 7919 shares no factor with 10000 or 100000, so every index comes up once before any repeats:
    // with 10000 meters 0, 7919, 5838 and so on.
    i = (i + 7919) % n;  // spread over the whole list
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocateBySN)->Arg(10000)->Arg(100000);

// The same lookup as a linear scan over the entries (what an unindexed registry costs).
void BM_LinearScanBySN(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TLoadedRegistry r(n);
  std::vector<TDeviceItemPtr> items;
  // Collected before timing, so the loop pays only for the scan.
  for (int k = 0; k < r.devices.Count(); ++k) items.push_back(r.devices.Items(k));
  int i = 0;
  for (auto _ : state) {
    // Built inside the timed loop, as in BM_LocateBySN, so both results include the cost of making
    // the number.
    const std::string sn = MeterSN(i);
    TDeviceItemPtr found;
    for (const auto& d : items) {
      if (d->SN() == sn) {
        found = d;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
    i = (i + 7919) % n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinearScanBySN)->Arg(10000)->Arg(100000);

void BM_LoadFromDB(benchmark::State& state) {
  TLoadedRegistry r(static_cast<int>(state.range(0)));
  // The constructor has already loaded the meters, so this times a reload of a full registry, not
  // a first fill.
  for (auto _ : state) r.devices.LoadFromDB();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadFromDB)->Arg(100000)->Unit(benchmark::kMillisecond);

void UpdateCollectData(benchmark::State& state, TTestDb kind) {
  TTestDatabase db(kind);
  if (!db.Available()) {
    state.SkipWithError(db.WhyNot().c_str());
    return;
  }
  auto pool = db.MakePool();
  TDevices devices(pool.get(), SystemClock());
  for (int i = 0; i < 100; ++i) devices.UpdateOrInsert(MeterSN(i), 2, "GW", 1);
  devices.LoadFromDB();
  const std::string json =
      R"({"deviceTime":"2024-06-15 08:00:00","elecZ":1234.5,"elecJ":0,"elecF":1234.5,"elecP":0,"elecG":0,"balance":-1})";
  int i = 0;
  for (auto _ : state) {
    // Meter i gets the same time in every round, for example 45003.0 for meter 3.
    if (!devices.UpdateCollectData(MeterSN(i), 45000.0 + i, json)) state.SkipWithError("write failed");
    i = (i + 1) % 100;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because waiting for the database hardly shows in CPU time.
BENCHMARK_CAPTURE(UpdateCollectData, SQLite, TTestDb::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(UpdateCollectData, MariaDB, TTestDb::MariaDB)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
