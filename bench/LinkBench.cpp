// Meter replies: decoding alone, and the whole receive path of the gateway port in process (bytes
// of an envelope in, through extraction, checks, decoding and the answer, to the reply text in the
// send queue), with the service's logs written as in production (level 6).
#include <benchmark/benchmark.h>

#include <string>

#include "service/core/ServiceLogs.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/ReplyDecoder.h"
#include "service/transport/RingBuffers.h"
#include "tests/protocol/ReplyExamples.h"
#include "tests/storage/TestDatabase.h"

namespace vantrel {
namespace {

const TBytes& TwoBlockReading() {
  static const TBytes frame = test::DataSetReply(
      2, {{{4, {0x50, 0x34, 0x12, 0x00}}, {24, {0x05, 0x22, 0x00, 0x15}}, {44, {0x9C, 0xFF, 0xFF, 0xFF}}},
          {{4, {0x99, 0x99, 0x99, 0x99}}, {26, {0x50, 0x22, 0x00}}, {44, {0x10, 0x27, 0x00, 0x00}}}});
  return frame;
}

void BM_Decode0811TwoBlocks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReply(TwoBlockReading(), "1100"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode0811TwoBlocks);

// The platform's reply to a decoded two-block reading: the data read again (its text alone, as
// any data not known to be canonical is) and embedded as the decoder wrote it (TMeterReply::Data).
void PlatReply(benchmark::State& state, bool asDecoded) {
  TWSSendQueue queue(SystemClock());
  queue.SetPreposeCode("1001");
  const TMeterReply reply = DecodeReply(TwoBlockReading(), "1100");
  for (auto _ : state) {
    benchmark::DoNotOptimize(asDecoded ? queue.BuildPlatResponse("17900000000000000001", 200, "成功", reply.Data())
                                       : queue.BuildPlatResponse("17900000000000000001", 200, "成功", reply.Json));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(PlatReply, reading_0811_read_again, false);
BENCHMARK_CAPTURE(PlatReply, reading_0811_as_decoded, true);

// One command in flight per reply, as dispatch would leave it; the reply goes in as the gateway's
// bytes and comes out as the text in the send queue.
void ReceivePath(benchmark::State& state, const char* commandCode, const TBytes& frame) {
  test::TTempDir dir;
  TLogOptions logOptions;
  logOptions.folder = dir.Path() / "log";
  TServiceLogs logs(logOptions);
  test::TTestDatabase db(test::TTestDb::SQLite);
  auto pool = db.MakePool();
  TGateways gateways{SystemClock()};
  TDevices devices(pool.get(), SystemClock());
  devices.UpdateOrInsert("123456789012", 2, "0A1B2C", 2);
  devices.LoadFromDB();
  TWSSendQueue queue{SystemClock()};
  queue.SetPreposeCode("1001");
  TMemoryRings rings{SystemClock()};
  TSocketEvent_Gateway handler({gateways, devices, queue, rings, SystemClock()});
  gateways.Add("BR-0001", "0A1B2C", TCSVersion::TCSV_BR, 7, 1);
  rings.add(7);
  const auto gateway = gateways.locateByHandle(7);
  const TBytes envelope = test::ReceivedEnvelope(frame);
  // The command the reply answers: a reply is matched to the command in flight by its code.
  const std::string data = std::string(R"({"electricDeviceNum":"123456789012","command":")") + commandCode + "\"}";
  TCommandPtr command;
  TResultCode code{};
  for (auto _ : state) {
    gateway->CmdAdd(MakeCommand("17900000000000000001", data), false);
    gateway->CmdGet(command, code);
    handler.Receive(7, envelope.data(), static_cast<std::int32_t>(envelope.size()));
    if (!queue.TakeHead()) state.SkipWithError("no reply queued");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(ReceivePath, clock_0311, "0311",
                  test::ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}}));
BENCHMARK_CAPTURE(ReceivePath, reading_0811_stored_in_SQLite, "0811", TwoBlockReading());

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
