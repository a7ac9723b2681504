// Extraction of whole envelopes from a byte stream (WriteEx + ReadEx in gateway mode), against a
// plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "service/transport/RingBuffers.h"

namespace {

using vantrel::TBytes;

// A 27-byte envelope with its FE tail, repeated.
TBytes Stream(int envelopes) {
  const TBytes one = {0xFF, 0xFF, 0x2C, 0x1B, 0x0A, 0x19, 0xEE, 0x02, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0x68,
                      0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68, 0x91, 0x01, 0x03, 0x01, 0x77, 0x16, 0x55,
                      0xC1, 0xC2, 0xFE};
  TBytes stream;
  for (int i = 0; i < envelopes; ++i) stream.insert(stream.end(), one.begin(), one.end());
  return stream;
}

// One receive event carrying `batch` envelopes, then extraction until the ring is dry.
void BM_ExtractEnvelopes(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const TBytes stream = Stream(batch);
  vantrel::TMRingBuffer ring;
  std::uint8_t out[vantrel::TMRingBuffer::kWindow];
  std::int32_t len = 0;
  std::int64_t envelopes = 0;
  for (auto _ : state) {
    ring.WriteEx(stream.data(), static_cast<std::int32_t>(stream.size()));
    while (ring.ReadEx(out, len, true)) ++envelopes;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(envelopes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ExtractEnvelopes)->Arg(1)->Arg(16);

// One receive of 64 KiB that is junk (no start byte) except for one envelope at its end, then
// extraction until the ring holds no whole message: the cost of resynchronising through junk.
void BM_ExtractThroughJunk(benchmark::State& state) {
  TBytes stream(64 * 1024 - 31);
  std::uint32_t seed = 1;
  for (auto& b : stream) {
    seed = seed * 1103515245u + 12345u;
    const auto v = static_cast<std::uint8_t>(seed >> 16);
    b = v == 0xFF || v == 'B' ? std::uint8_t{0x11} : v;
  }
  const TBytes tail = Stream(1);
  stream.insert(stream.end(), tail.begin(), tail.end());
  vantrel::TMRingBuffer ring;
  std::uint8_t out[vantrel::TMRingBuffer::kWindow];
  std::int32_t len = 0;
  std::int64_t envelopes = 0;
  for (auto _ : state) {
    ring.WriteEx(stream.data(), static_cast<std::int32_t>(stream.size()));
    while (ring.ReadEx(out, len, true)) ++envelopes;
    // An extraction that stopped in the junk leaves it behind; the next round must not inherit it.
    if (ring.GetDataSize() > vantrel::TMRingBuffer::kWindow) ring.Clear();
    benchmark::DoNotOptimize(out);
  }
  state.counters["envelopes_found"] = benchmark::Counter(static_cast<double>(envelopes) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ExtractThroughJunk);

void BM_MemcpyBaseline(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const TBytes stream = Stream(batch);
  TBytes copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
