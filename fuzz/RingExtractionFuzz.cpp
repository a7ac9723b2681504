// Builds a byte stream of whole messages (device frames, or gateway envelopes with their FE tails
// and registration texts with their line ends) separated by runs of junk that holds no start byte,
// feeds it to a ring in random chunk sizes and extracts after each chunk. Checks: no crash or hang,
// and exactly the messages of the stream come out, whole and in order - nothing that was not
// written, nothing lost at a chunk boundary. The one allowance: a registration text cut once it has
// six fields is taken as far as it has come (it cannot be told from a gateway that sends no line
// end), so a text may come out as such a beginning of itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/transport/RingBuffers.h"

namespace {

using vantrel::TBytes;

std::uint8_t JunkByte(std::uint8_t b) {
  // Bytes that can start a message (68H, FFH) or a registration (98H, 'B') are not junk, nor line
  // ends (CR, LF): right behind a registration text they would be taken with its own.
  return b == 0x68 || b == 0xFF || b == 0x98 || b == 'B' || b == '\r' || b == '\n' ? std::uint8_t{0x00} : b;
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

// "BR-" and one to eight ";"-separated fields of text bytes (the serial number at least 9), then a
// line end (CR LF, LF or CR): at least 13 bytes, as a text shorter than 12 waits for more.
TBytes RegistrationText(FuzzedDataProvider& in) {
  TBytes t = {'B', 'R', '-'};
  const auto fields = in.ConsumeIntegralInRange<int>(1, 8);
  for (int f = 0; f < fields; ++f) {
    if (f > 0) t.push_back(';');
    const auto length = in.ConsumeIntegralInRange<int>(f == 0 ? 9 : 0, 12);
    for (int i = 0; i < length; ++i) {
      // Letters and digits other than 'B', so that no field holds the start of another text.
      const auto c = static_cast<std::uint8_t>("0123456789ACDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                [in.ConsumeIntegralInRange<int>(0, 60)]);
      t.push_back(c);
    }
  }
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: t.push_back('\r'); t.push_back('\n'); break;
    case 1: t.push_back('\n'); break;
    default: t.push_back('\r'); break;
  }
  return t;
}

// What may come out for `written`: itself, or for a registration text a beginning of it that has
// six fields or lacks only line-end bytes (a CR LF cut between the two).
bool TakenAs(const TBytes& got, const TBytes& written) {
  if (got == written) return true;
  if (written[0] != 'B' || got.size() >= written.size()) return false;
  if (!std::equal(got.begin(), got.end(), written.begin())) return false;
  const auto rest = written.begin() + static_cast<std::ptrdiff_t>(got.size());
  const bool lineEndsOnly =
      std::all_of(rest, written.end(), [](std::uint8_t b) { return b == '\r' || b == '\n'; });
  return lineEndsOnly || std::count(got.begin(), got.end(), std::uint8_t{';'}) >= 5;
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
    const bool text = gateway && in.ConsumeIntegralInRange<int>(0, 3) == 0;
    TBytes message = text ? RegistrationText(in) : gateway ? Envelope(in) : DeviceFrame(in);
    stream.insert(stream.end(), message.begin(), message.end());
    if (gateway && !text) stream.push_back(0xFE);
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
  if (got.size() != messages.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!TakenAs(got[i], messages[i])) std::abort();
  }
  return 0;
}
