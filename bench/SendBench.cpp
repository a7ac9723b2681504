// The send worker: how fast a backlog of replies reaches the platform when one text leaves per 10 ms
// cycle and when every waiting text leaves in the cycle, through the real worker thread and its real
// pauses, against a fake WebSocket write (instant, or taking 200 µs like a round trip to the client's
// thread and the socket); and the cost of one send step per text. Logs are written as in production.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

constexpr int kBacklog = 100;

const std::string& Reply() {
  static const std::string text =
      R"({"action":"1790000000000000000001","code":200,"msg":"成功","data":{"command":"0811","deviceState":)"
      R"("1000000000000101","totalEnergy":1234.56},"preposeCode":1001})";
  return text;
}

// The platform's end: counts the texts and wakes the benchmark when the backlog has arrived.
class TCountingPlatform {
 public:
  explicit TCountingPlatform(std::chrono::microseconds writeCost) : fWriteCost(writeCost) {}
  TWSLink Link() {
    return {.connected = [] { return true; },
            .write = [this](const std::string&) {
              if (fWriteCost.count() > 0) std::this_thread::sleep_for(fWriteCost);
              std::lock_guard lock(fLock);
              ++fReceived;
              fChanged.notify_all();
              return true;
            }};
  }
  void WaitFor(int count) {
    std::unique_lock lock(fLock);
    fChanged.wait(lock, [&] { return fReceived >= count; });
  }

 private:
  const std::chrono::microseconds fWriteCost;
  std::mutex fLock;
  std::condition_variable fChanged;
  int fReceived = 0;
};

struct TLogsInTemp {
  test::TTempDir dir;
  TServiceLogs logs{[this] {
    TLogOptions options;
    options.folder = dir.Path() / "log";
    return options;
  }()};
};

// Args: texts per cycle (1, or the worker's limit), cost of one write in µs.
void BM_DrainBacklog(benchmark::State& state) {
  TLogsInTemp logs;
  TWSSendQueue queue{SystemClock()};
  TCountingPlatform platform(std::chrono::microseconds(state.range(1)));
  TWSCommThread worker(queue, platform.Link(), false, SystemClock(), static_cast<std::size_t>(state.range(0)));
  int target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBacklog; ++i) queue.WriteWSQueue(Reply());
    target += kBacklog;
    platform.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_DrainBacklog)
    ->ArgNames({"perCycle", "writeUs"})
    ->Args({1, 0})
    ->Args({1, 200})
    ->Args({TWSSender::kMaxPerCycle, 0})
    ->Args({TWSSender::kMaxPerCycle, 200})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One step sending a backlog of 100 to an instant writer: the send path's own cost per text (take
// under the lock, write, log), without the pauses.
void BM_SendStep(benchmark::State& state) {
  TLogsInTemp logs;
  TManualClock clock;
  TWSSendQueue queue(clock);
  TCountingPlatform platform(std::chrono::microseconds(0));
  TWSSender sender(queue, platform.Link());
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBacklog; ++i) queue.WriteWSQueue(Reply());
    state.ResumeTiming();
    sender.SendWSData();
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_SendStep)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
