// CRC-16 against the plain bit-by-bit definition, and frames built per second.
#include <benchmark/benchmark.h>

#include <random>

#include "service/protocol/CommandFrame.h"
#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"

namespace {

using vantrel::TBytes;

// The fixed seed gives the table and bitwise benchmarks the same bytes on each run, so their rates
// can be compared. The cast keeps the low 8 bits of each 32-bit draw.
TBytes RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  TBytes data(n);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

void BM_Crc16Table(benchmark::State& state) {
  const TBytes data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  // DoNotOptimize marks the checksum as used; otherwise the optimizer could drop the call and the
  // loop would time nothing.
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::CalcCRC16(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The bitwise benchmark takes the same three sizes, so each pair of results differs only in the
// algorithm.
BENCHMARK(BM_Crc16Table)->Arg(27)->Arg(190)->Arg(64 * 1024);

void BM_Crc16Bitwise(benchmark::State& state) {
  const TBytes data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::CalcCRC16Bitwise(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Bitwise)->Arg(27)->Arg(190)->Arg(64 * 1024);

// From the command's parameter JSON to the bytes on the wire, as dispatch does it.
void BM_CommandFrame(benchmark::State& state, const char* json, const char* gateway) {
  vantrel::TManualClock clock;
  for (auto _ : state) {
    auto result = vantrel::BuildCommandFrame(json, gateway, 1, clock);
    // Handing over the data pointer makes the frame's buffer count as used, so filling it stays
    // part of the measured work.
    benchmark::DoNotOptimize(result.frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// The gateway id is not k4GDevice, so the timing includes wrapping the meter frame in the gateway
// envelope.
BENCHMARK_CAPTURE(BM_CommandFrame, 0311, R"({"electricDeviceNum":"123456789012","command":"0311"})", "0A1B2C");
BENCHMARK_CAPTURE(BM_CommandFrame, 0811,
                  R"({"electricDeviceNum":"123456789012","command":"0811","road":"1100","dataNum":1})", "0A1B2C");
// The longest input of the three: seven list entries, the first with two time ranges, so reading
// the JSON weighs more here.
BENCHMARK_CAPTURE(
    BM_CommandFrame, 8514,
    R"({"electricDeviceNum":"123456789012","command":"8514","road":1,"list":[{"name":"d0","g1":{"startTime":"07:30","endTime":"12:00"},"g2":{"startTime":"13:00","endTime":"22:00"}},{"name":"d1","g1":{"startTime":"07:30","endTime":"22:00"}},{"name":"d2","g1":{"startTime":"07:30","endTime":"22:00"}},{"name":"d3","g1":{"startTime":"07:30","endTime":"22:00"}},{"name":"d4","g1":{"startTime":"07:30","endTime":"22:00"}},{"name":"d5","g1":{"startTime":"09:00","endTime":"23:00"}},{"name":"d6","g1":{"startTime":"09:00","endTime":"23:00"}}]})",
    "0A1B2C");

// The builders alone (parameters already read).
void BM_Builder0311(benchmark::State& state) {
  // Takes the same meter, gateway and way as BM_CommandFrame/0311; the gap between the two results
  // is what surrounds the builder, mainly reading the JSON.
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::TElectricityMeter::Read_Clock("0A1B2C", 1, "123456789012"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Builder0311);

void BM_Builder0811(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantrel::TElectricityMeter::Read_DataCollection("0A1B2C", 1, "123456789012", "1100", 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Builder0811);

}  // namespace

BENCHMARK_MAIN();
