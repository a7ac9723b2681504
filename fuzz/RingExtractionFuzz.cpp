// Builds a byte stream of whole messages (device frames, or gateway envelopes with their FE tails)
// separated by runs of junk that holds no start byte, feeds it to a ring in random chunk sizes and
// extracts after each chunk. Checks: no crash or hang, and exactly the messages of the stream come
// out, whole and in order - nothing that was not written, nothing lost at a chunk boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/transport/RingBuffers.h"

namespace {

using vantrel::TBytes;

std::uint8_t JunkByte(std::uint8_t b) {
  // Bytes that can start a message (68H, FFH) or a registration (98H, 'B') are not junk.
  return b == 0x68 || b == 0xFF || b == 0x98 || b == 'B' ? std::uint8_t{0x00} : b;
}

TBytes DeviceFrame(FuzzedDataProvider& in) {
  const auto length = in.ConsumeIntegralInRange<std::uint8_t>(1, 240);
  TBytes f(length + 13u);
  for (auto& b : f) b = in.ConsumeIntegral<std::uint8_t>();
  f[0] = 0x68;
  f[7] = 0x68;
  f[9] = length;
  f[length + 12u] = 0x16;
  return f;
}

TBytes Envelope(FuzzedDataProvider& in) {
  const auto length = in.ConsumeIntegralInRange<std::uint8_t>(7, 240);  // N; N + 5 bytes
  TBytes e(length + 5u);
  for (auto& b : e) b = in.ConsumeIntegral<std::uint8_t>();
  e[0] = 0xFF;
  e[1] = 0xFF;
  e[5] = length;
  e[6] = 0xEE;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool gateway = in.ConsumeBool();
  TBytes stream;
  std::vector<TBytes> messages;
  while (in.remaining_bytes() > 0 && messages.size() < 64) {
    const auto junk = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t i = 0; i < junk; ++i) stream.push_back(JunkByte(in.ConsumeIntegral<std::uint8_t>()));
    TBytes message = gateway ? Envelope(in) : DeviceFrame(in);
    stream.insert(stream.end(), message.begin(), message.end());
    if (gateway) stream.push_back(0xFE);
    messages.push_back(std::move(message));
  }

  vantrel::TMRingBuffer ring;
  std::vector<TBytes> got;
  std::uint8_t out[vantrel::TMRingBuffer::kWindow];
  std::int32_t len = 0;
  std::size_t fed = 0;
  std::uint32_t seed = static_cast<std::uint32_t>(size);
  while (fed < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(stream.size() - fed, 1 + (seed >> 16) % 300);
    if (!ring.WriteEx(stream.data() + fed, static_cast<std::int32_t>(chunk))) std::abort();
    fed += chunk;
    for (int guard = 0;; ++guard) {
      if (guard > 10000) std::abort();  // extraction must always make progress or stop
      const std::int32_t before = ring.GetDataSize();
      if (ring.ReadEx(out, len, gateway)) {
        if (len <= 0 || len > vantrel::TMRingBuffer::kWindow) std::abort();
        got.emplace_back(out, out + len);
      } else if (ring.GetDataSize() == before) {
        break;
      }
    }
  }
  if (got != messages) std::abort();
  return 0;
}
