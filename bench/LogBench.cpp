// Costs of logging: posting one already-formatted line with the writer thread running, the writer's
// throughput to disk, and what happens to memory when posting outruns the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/core/LogFile.h"
#include "service/core/Utilities.h"

namespace {

using vantrel::THSLog;
using vantrel::TLogOptions;
using vantrel::TQLogLevel;

// A typical business line of the service.
const std::string kLine = "[TCP] 网关[GW-000123] 设备[000012345678] 收到应答 0311 - 6800000000000068910A33";

std::filesystem::path TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct TFolder {
  std::filesystem::path path = TempFolder();
  ~TFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TLogOptions Options(const TFolder& folder, std::size_t queueLimit = 16 * 1024 * 1024) {
  TLogOptions options;
  options.folder = folder.path;
  options.queueLimitBytes = queueLimit;
  return options;
}

// Posting cost as the caller sees it: the text is copied (its formatting result) and handed over.
// The queue is given room for every line, so each one is really queued (none takes the drop path).
void BM_PostLine(benchmark::State& state) {
  TFolder folder;
  THSLog log("bench.log", true, Options(folder, std::size_t{1} << 31));
  for (auto _ : state) {
    std::string text = kLine;
    log.AddLog(std::move(text), TQLogLevel::llMessage);
  }
  log.Flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(log.DroppedCount());
}
BENCHMARK(BM_PostLine)->Iterations(1'000'000)->Repetitions(3)->ReportAggregatesOnly(true);

// A line above the log's level: not queued at all.
void BM_PostFilteredLine(benchmark::State& state) {
  TFolder folder;
  THSLog log("bench.log", true, Options(folder));
  for (auto _ : state) {
    std::string text = kLine;
    log.AddLog(std::move(text), TQLogLevel::llDebug);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostFilteredLine);

// Per-call latency distribution of one posting thread (each call timed on its own).
void BM_PostLatency(benchmark::State& state) {
  TFolder folder;
  THSLog log("bench.log", true, Options(folder));
  constexpr int kCalls = 200'000;
  std::vector<std::int64_t> ns(kCalls);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      std::string text = kLine;
      const auto t0 = std::chrono::steady_clock::now();
      log.AddLog(std::move(text), TQLogLevel::llMessage);
      const auto t1 = std::chrono::steady_clock::now();
      ns[static_cast<std::size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    }
    log.Flush();
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = static_cast<double>(ns[kCalls / 2]);
  state.counters["p99_ns"] = static_cast<double>(ns[kCalls * 99 / 100]);
  state.counters["p999_ns"] = static_cast<double>(ns[kCalls * 999 / 1000]);
  state.counters["max_ns"] = static_cast<double>(ns.back());
}
BENCHMARK(BM_PostLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writer's sustained rate to disk: lines posted and then flushed, with room for all of them.
void BM_WriterToDisk(benchmark::State& state) {
  const auto lines = state.range(0);
  for (auto _ : state) {
    TFolder folder;
    THSLog log("bench.log", true, Options(folder, std::size_t{1} << 31));
    for (std::int64_t i = 0; i < lines; ++i) log.AddLog(std::string(kLine), TQLogLevel::llMessage);
    log.Flush();
    if (log.DroppedCount() != 0) state.SkipWithError("lines were dropped");
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_WriterToDisk)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Posting far faster than the disk takes it: the queue stops at its limit, memory stays bounded
// and the excess is dropped (and counted in the file).
void BM_Overload(benchmark::State& state) {
  const std::size_t limit = 16 * 1024 * 1024;
  constexpr int kLines = 3'000'000;
  double grownMiB = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    TFolder folder;
    THSLog log("bench.log", true, Options(folder, limit));
    const double before = vantrel::GetProcessMemory() / 1048576.0;
    double peak = before;
    for (int i = 0; i < kLines; ++i) {
      log.AddLog(std::string(kLine), TQLogLevel::llMessage);
      if (i % 100'000 == 0) peak = std::max(peak, vantrel::GetProcessMemory() / 1048576.0);
    }
    log.Flush();
    grownMiB = peak - before;
    dropped = log.DroppedCount();
  }
  state.counters["queue_limit_MiB"] = static_cast<double>(limit) / 1048576.0;
  state.counters["rss_growth_MiB"] = grownMiB;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Overload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
