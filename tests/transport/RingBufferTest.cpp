#include <gtest/gtest.h>

#include <numeric>

#include "service/transport/RingBuffers.h"
#include "tests/protocol/FrameExamples.h"

namespace vantrel {
namespace {

using test::ExpandHex;

const TBytes kFrame = ExpandHex("68 12 90 78 56 34 12 68 91 01 03 01 77 16");

// An envelope as a gateway sends it, N+5 bytes, followed by its FE tail.
TBytes EnvelopeWithTail(const TBytes& payload) {
  TBytes e = {0xFF, 0xFF, 0x2C, 0x1B, 0x0A, 0, 0xEE, 0x02, 0x00, 0xA1, 0xA2, 0xA3, 0xA4};
  e.reserve(e.size() + payload.size() + 4);
  for (const std::uint8_t b : payload) e.push_back(b);
  e.push_back(0x55);
  e[5] = static_cast<std::uint8_t>(e.size() + 2 - 5);
  e.push_back(0xC1);  // CRC bytes: extraction does not check them
  e.push_back(0xC2);
  e.push_back(0xFE);
  return e;
}

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` to a fresh ring and extracts until nothing is left; returns the messages and
// what stays in the ring.
struct TExtraction {
  std::vector<TBytes> messages;
  std::int32_t left = 0;
};

TExtraction Extract(const TBytes& stream, bool gateway) {
  TMRingBuffer ring;
  EXPECT_TRUE(ring.WriteEx(stream.data(), static_cast<std::int32_t>(stream.size())));
  TExtraction result;
  std::uint8_t out[TMRingBuffer::kWindow];
  std::int32_t len = 0;
  for (int guard = 0; guard < 100; ++guard) {
    const std::int32_t before = ring.GetDataSize();
    if (ring.ReadEx(out, len, gateway)) {
      result.messages.emplace_back(out, out + len);
    } else if (ring.GetDataSize() == before) {
      break;  // waiting for more bytes
    }
  }
  result.left = ring.GetDataSize();
  return result;
}

TEST(Extraction, EdgeCases) {
  const TBytes envelope1 = EnvelopeWithTail(kFrame);
  const TBytes envelope2 = EnvelopeWithTail(ExpandHex("68 12 90 78 56 34 12 68 91 02 03 01 00 00 16"));
  const TBytes envelopeOnly1(envelope1.begin(), envelope1.end() - 1);
  const TBytes envelopeOnly2(envelope2.begin(), envelope2.end() - 1);
  TBytes badStart = kFrame;
  badStart[7] = 0x00;
  TBytes longFrame = ExpandHex("68 12 90 78 56 34 12 68 91 F1 00*241 00 00 16");
  const TBytes registrationText(std::string_view("BR-GW0001;a;b;c;d;0A1B2C;").begin(),
                                std::string_view("BR-GW0001;a;b;c;d;0A1B2C;").end());
  struct TCase {
    const char* name;
    bool gateway;
    TBytes stream;
    std::vector<TBytes> messages;
    std::int32_t left;
  };
  const TCase cases[] = {
      {"two envelopes in one chunk", true, Concat({envelope1, envelope2}), {envelopeOnly1, envelopeOnly2}, 1},
      {"stray bytes before a frame", false, Concat({ExpandHex("01 02 03 04 05"), kFrame}), {kFrame}, 0},
      {"byte 7 not 68: first 8 bytes go", false, Concat({badStart, kFrame}), {kFrame}, 0},
      {"12 bytes of junk", true, ExpandHex("01 02 03 04 05 06 07 08 09 0A 0B 0C"), {}, 0},
      // Junk ending in what may begin a message: the junk goes, the possible start stays.
      {"12 bytes of junk ending FF FF", true, ExpandHex("01 02 03 04 05 06 07 08 09 0A FF FF"), {}, 2},
      {"12 bytes of junk ending FF", true, ExpandHex("01 02 03 04 05 06 07 08 09 0A 0B FF"), {}, 1},
      {"12 bytes of junk ending 68 68", false, ExpandHex("01 02 03 04 05 06 07 08 09 0A 68 68"), {}, 2},
      {"12 bytes of junk ending 68 00", false, ExpandHex("01 02 03 04 05 06 07 08 09 0A 68 00"), {}, 2},
      {"registration report, device mode", false, ExpandHex("98 01 02 03 04 05"), {ExpandHex("98 01 02 03 04 05")}, 0},
      {"registration report, gateway mode", true, ExpandHex("98 01 02 03 04 05"), {ExpandHex("98 01 02 03 04 05")}, 0},
      {"7 bytes starting 98 wait", false, ExpandHex("98 01 02 03 04 05 06"), {}, 7},
      {"11 bytes starting 98 wait", true, ExpandHex("98 01 02 03 04 05 06 07 08 09 0A"), {}, 11},
      {"L = 241: bytes 0..9 go", false, Concat({longFrame, kFrame}), {kFrame}, 0},
      {"partial envelope stays whole", true, TBytes(envelope1.begin(), envelope1.begin() + 20), {}, 20},
      {"partial frame stays whole", false, TBytes(kFrame.begin(), kFrame.end() - 1), {}, 13},
      {"registration text", true, registrationText, {registrationText}, 0},
      // Coalesced by TCP: the announcement is not lost to the message after it.
      {"registration text, then an envelope", true, Concat({registrationText, envelope1}),
       {registrationText, envelopeOnly1}, 1},
      {"two registration texts", true, Concat({registrationText, registrationText}),
       {registrationText, registrationText}, 0},
      {"envelope, then a registration text", true, Concat({envelope1, registrationText}),
       {envelopeOnly1, registrationText}, 0},
      {"registration report, then a frame", false, Concat({ExpandHex("98 01 02 03 04 05"), kFrame}),
       {ExpandHex("98 01 02 03 04 05"), kFrame}, 0},
      {"frame end not 16: dropped", false, Concat({ExpandHex("68 12 90 78 56 34 12 68 91 01 03 01 77 00"), kFrame}),
       {kFrame}, 0},
      {"envelope marker missing", true, Concat({ExpandHex("FF FF 00 00 00 10 00"), envelopeOnly1}), {envelopeOnly1}, 0},
  };
  for (const auto& c : cases) {
    const TExtraction got = Extract(c.stream, c.gateway);
    EXPECT_EQ(got.messages, c.messages) << c.name;
    EXPECT_EQ(got.left, c.left) << c.name;
  }
}

// Junk, then only the first byte of a frame in the same chunk: the frame must survive the chunk
// boundary.
TEST(Extraction, AFrameStartingAtTheEndOfAChunkSurvives) {
  for (const bool gateway : {false, true}) {
    const TBytes envelope = EnvelopeWithTail(kFrame);
    const TBytes message = gateway ? TBytes(envelope.begin(), envelope.end() - 1) : kFrame;
    TMRingBuffer ring;
    const TBytes junk = ExpandHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D");
    std::uint8_t out[TMRingBuffer::kWindow];
    std::int32_t len = 0;
    ring.WriteEx(junk.data(), static_cast<std::int32_t>(junk.size()));
    ring.WriteEx(message.data(), 1);
    EXPECT_FALSE(ring.ReadEx(out, len, gateway));
    ring.WriteEx(message.data() + 1, static_cast<std::int32_t>(message.size() - 1));
    ASSERT_TRUE(ring.ReadEx(out, len, gateway)) << gateway;
    EXPECT_EQ(TBytes(out, out + len), message);
  }
}

TEST(RingBuffer, GrowsToFitAndKeepsOrder) {
  TMRingBuffer ring;
  EXPECT_EQ(ring.GetBufferSize(), 512);
  TBytes data(600);
  std::iota(data.begin(), data.end(), 0);
  EXPECT_TRUE(ring.WriteEx(data.data(), 600));
  EXPECT_EQ(ring.GetBufferSize(), 1624);  // 600 + 2 × 512
  EXPECT_EQ(ring.GetDataSize(), 600);
  TBytes out(600);
  EXPECT_EQ(ring.Pop(out.data(), 600), 600);
  EXPECT_EQ(out, data);
  EXPECT_EQ(ring.GetDataSize(), 0);

  TMRingBuffer exact(16);
  TBytes sixteen(16, 7);
  EXPECT_TRUE(exact.WriteEx(sixteen.data(), 16));  // exactly filling also enlarges (the test is >=)
  EXPECT_EQ(exact.GetBufferSize(), 16 + 32);
}

TEST(RingBuffer, CopyThenTakeOfAWrappedRing) {
  TMRingBuffer ring(16);
  ring.SetAutoEnlarge(false);
  TBytes a(12);
  std::iota(a.begin(), a.end(), 1);
  ASSERT_EQ(ring.Push(a.data(), 12), 12);
  TBytes sink(10);
  ASSERT_EQ(ring.Pop(sink.data(), 10), 10);  // head at 10, two bytes left
  TBytes b = {21, 22, 23, 24, 25, 26, 27, 28};
  ASSERT_EQ(ring.Push(b.data(), 8), 8);      // 4 at the end, 4 wrapped to the front
  const TBytes expected = {11, 12, 21, 22, 23, 24, 25, 26, 27, 28};
  TBytes copy(10), take(10);
  EXPECT_EQ(ring.Read(copy.data(), 10), 10);
  EXPECT_EQ(ring.GetDataSize(), 10);
  EXPECT_EQ(ring.Pop(take.data(), 10), 10);
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(take, expected);
  EXPECT_EQ(ring.GetDataSize(), 0);

  TMRingBuffer full(8);
  full.SetAutoEnlarge(false);
  TBytes nine(9, 1);
  EXPECT_EQ(full.Push(nine.data(), 9), 8);  // only what fits
  EXPECT_FALSE(full.WriteEx(nine.data(), 1));
}

TEST(RingTable, SlotsAreReusedWithEmptyRings) {
  TManualClock clock;
  TMemoryRings table(clock);
  TMRingBuffer* first = table.add(11);
  TMRingBuffer* second = table.add(12);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(table.add(0), nullptr);
  EXPECT_TRUE(table.WriteEx(11, kFrame.data(), 5));
  EXPECT_TRUE(table.del(11));
  EXPECT_FALSE(table.del(11));
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.add(13), first);  // the lowest free slot
  EXPECT_EQ(first->GetDataSize(), 0);
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.add(12), second);  // a bound handle keeps its ring
  EXPECT_FALSE(table.WriteEx(0, kFrame.data(), 1));

  // Bytes for a handle without a ring get one.
  EXPECT_TRUE(table.WriteEx(14, kFrame.data(), static_cast<std::int32_t>(kFrame.size())));
  std::uint8_t out[TMRingBuffer::kWindow];
  std::int32_t len = 0;
  EXPECT_TRUE(table.ReadEx(14, out, len, false));
  EXPECT_EQ(TBytes(out, out + len), kFrame);
  EXPECT_FALSE(table.ReadEx(99, out, len, false));
  EXPECT_EQ(len, 0);
}

TEST(RingTable, IdleReleaseAndTheStaleBytesItLeaves) {
  TManualClock clock;
  TMemoryRings table(clock);
  TMRingBuffer* ring = table.add(21);
  table.add(22);
  ASSERT_TRUE(table.WriteEx(21, kFrame.data(), 6));  // half a frame, then silence
  clock.Advance(std::chrono::seconds(500));
  std::uint8_t out[TMRingBuffer::kWindow];
  std::int32_t len = 0;
  table.ReadEx(22, out, len, false);  // 22 was looked up recently
  clock.Advance(std::chrono::seconds(131));
  EXPECT_TRUE(table.kick());          // 21: 631 s idle; 22: 131 s
  EXPECT_FALSE(table.del(21));        // released
  // The next binding of that slot must not see the six stale bytes.
  EXPECT_EQ(table.add(23), ring);
  EXPECT_EQ(ring->GetDataSize(), 0);
  ASSERT_TRUE(table.WriteEx(23, kFrame.data(), static_cast<std::int32_t>(kFrame.size())));
  EXPECT_TRUE(table.ReadEx(23, out, len, false));
  EXPECT_EQ(TBytes(out, out + len), kFrame);
}

TEST(RingTable, IdleReleaseCountsWholeSecondsStrictly) {
  TManualClock clock;
  TMemoryRings table(clock);
  table.add(31);
  clock.Advance(std::chrono::milliseconds(630'999));
  table.kick();
  EXPECT_TRUE(table.del(31));  // 630 whole seconds: still bound
  table.add(32);
  clock.Advance(std::chrono::seconds(631));
  table.kick();
  EXPECT_FALSE(table.del(32));
}

}  // namespace
}  // namespace vantrel
