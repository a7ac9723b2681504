// Platform commands taken in by the intake: parse, checks, the meter looked up among 10,000, the
// command queued on its gateway; with the service's logs written as in production.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "service/core/ServiceLogs.h"
#include "service/links/Registries.h"
#include "service/platform/CommandIntake.h"
#include "service/outbound/SendQueue.h"
#include "tests/storage/TestDatabase.h"

namespace vantrel {
namespace {

void BM_Intake(benchmark::State& state) {
  constexpr int kMeters = 10000;
  constexpr int kGateways = 100;
  test::TTempDir dir;
  TLogOptions logOptions;
  logOptions.folder = dir.Path() / "log";
  TServiceLogs logs(logOptions);
  test::TTestDatabase db(test::TTestDb::SQLite);
  auto pool = db.MakePool();
  TDevices devices(pool.get(), SystemClock());
  devices.LoadFromDB();
  test::FillMeters(*pool, kMeters, kGateways);
  devices.LoadFromDB();
  TGateways gateways{SystemClock()};
  for (int g = 0; g < kGateways; ++g) {
    gateways.Add("BR-" + std::to_string(g), "GW" + std::to_string(g), TCSVersion::TCSV_BR, 100 + g, 1);
  }
  TWSSendQueue queue{SystemClock()};
  TCommandIntake intake(gateways, devices, queue, "1001");
  std::vector<std::string> messages;
  for (int i = 0; i < 1000; ++i) {
    messages.push_back(R"({"action":"17900000000000)" + std::to_string(100000 + i) +
                       R"(","preposeCode":"1001","data":{"electricDeviceNum":")" + test::MeterSN((i * 7919) % kMeters) +
                       R"(","command":"211C","road":1,"state":1}})");
  }
  std::size_t i = 0;
  TCommandPtr command;
  TResultCode code{};
  for (auto _ : state) {
    intake.WSMessage(messages[i]);
    if (++i == messages.size()) {
      i = 0;
      for (int g = 0; g < kGateways; ++g) {  // keep the queues from growing without end
        const auto gw = gateways.Items(g);
        while (gw->CmdGet(command, code)) gw->CmdFinish(*command, false, 200);
      }
    }
  }
  if (queue.Count() != 0) state.SkipWithError("a command was rejected");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Intake);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
