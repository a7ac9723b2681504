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

TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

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
  const TBytes registrationText = Text("BR-GW0001;a;b;c;d;0A1B2C;");
  const TBytes kLineText = Text("BR-0001;a;b;c;d;0A1B2C\r\n");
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
      // A registration text runs to its line end; what follows is extracted on its own.
      {"registration text, line end, junk", true, Concat({kLineText, Text("0123456789abcdef")}),
       {kLineText}, 0},
      {"registration text, line end, envelope", true, Concat({kLineText, envelope1}),
       {kLineText, envelopeOnly1}, 1},
      {"registration text, CR only, then another", true, Text("BR-1;a;b;c;d;0A1B2C\rBR-2;a;b;c;d;0A1B2D\r"),
       {Text("BR-1;a;b;c;d;0A1B2C\r"), Text("BR-2;a;b;c;d;0A1B2D\r")}, 0},
      // Without a line end: six fields are a whole text, fewer may be the first part of one.
      {"six fields, no line end", true, Text("BR-GW0001;a;b;c;d;0A1B2C"),
       {Text("BR-GW0001;a;b;c;d;0A1B2C")}, 0},
      {"six fields, the last empty, no line end", true, Text("BR-GW0001;a;b;c;d;"),
       {Text("BR-GW0001;a;b;c;d;")}, 0},
      {"five fields, no line end: wait", true, Text("BR-GW0001;a;b;c;d"), {}, 17},
      {"five fields ended by an envelope", true, Concat({Text("BR-GW0001;a;b;"), envelope1}),
       {Text("BR-GW0001;a;b;"), envelopeOnly1}, 1},
      {"five fields ended by another text", true, Text("BR-1;a;b;BR-2;a;b;c;d;e"),
       {Text("BR-1;a;b;"), Text("BR-2;a;b;c;d;e")}, 0},
      // Bounded: a text-like stream that never completes is taken at the window's size.
      {"511 bytes of a text without line end: wait", true, Concat({Text("BR-"), TBytes(508, 'x')}), {}, 511},
      {"512 bytes of a text without line end", true, Concat({Text("BR-"), TBytes(509, 'x')}),
       {Concat({Text("BR-"), TBytes(509, 'x')})}, 0},
      {"600 bytes of a text without line end", true, Concat({Text("BR-"), TBytes(597, 'x')}),
       {Concat({Text("BR-"), TBytes(509, 'x')})}, 0},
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

// Extracts after each chunk, as a receive handler does: the messages taken after each one.
std::vector<std::vector<TBytes>> ExtractChunks(const std::vector<TBytes>& chunks, bool gateway,
                                               TMRingBuffer& ring) {
  std::vector<std::vector<TBytes>> taken;
  std::uint8_t out[TMRingBuffer::kWindow];
  std::int32_t len = 0;
  for (const TBytes& chunk : chunks) {
    EXPECT_TRUE(ring.WriteEx(chunk.data(), static_cast<std::int32_t>(chunk.size())));
    auto& now = taken.emplace_back();
    for (int guard = 0; guard < 100 && ring.ReadEx(out, len, gateway); ++guard) {
      now.emplace_back(out, out + len);
    }
  }
  return taken;
}

// A gateway's announcement cut by TCP at every point: the first part waits for the rest while it
// lacks a line end and six fields. A cut inside the sixth field cannot be told from a gateway that
// sends no line end: that text is taken as far as it has come (its rest, fewer than 12 bytes, waits
// and goes as junk before the next message).
TEST(Extraction, ARegistrationTextCutAnywhereIsTakenOnce) {
  const std::string text = "BR-0001;a;b;c;d;0A1B2C\r\n";
  const std::size_t sixthField = text.rfind(';') + 1;
  const std::size_t cr = text.find('\r');
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    const TBytes first = Text(std::string_view(text).substr(0, cut));
    const TBytes second = Text(std::string_view(text).substr(cut));
    TMRingBuffer ring;
    const auto taken = ExtractChunks({first, second}, true, ring);
    std::vector<std::vector<TBytes>> expected;
    std::int32_t left = 0;
    if (cut > cr) {
      expected = {{Text(std::string_view(text).substr(0, cut))}, {}};  // the LF goes later as junk
      left = 1;
    } else if (cut >= sixthField && cut >= 12) {
      expected = {{first}, {}};
      left = static_cast<std::int32_t>(second.size());
    } else {
      expected = {{}, {Text(text)}};
    }
    EXPECT_EQ(taken, expected) << "cut after " << cut << " bytes";
    EXPECT_EQ(ring.GetDataSize(), left) << "cut after " << cut << " bytes";
  }
}

TEST(Extraction, MessagesAcrossReceives) {
  const TBytes envelope = EnvelopeWithTail(kFrame);
  const TBytes envelopeOnly(envelope.begin(), envelope.end() - 1);
  const TBytes junk = ExpandHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D");
  const TBytes text = Text("BR-0001;a;b;c;d;0A1B2C");
  struct TCase {
    const char* name;
    std::vector<TBytes> chunks;
    std::vector<std::vector<TBytes>> taken;  // after each chunk
    std::int32_t left;
  };
  const TCase cases[] = {
      {"four fields, no line end, then the rest", {Text("BR-0001;a;b;c"), Text(";d;0A1B2C")},
       {{}, {text}}, 0},
      {"junk ending B, then R-...", {Concat({junk, Text("B")}), Text("R-0001;a;b;c;d;0A1B2C")},
       {{}, {text}}, 0},
      {"junk ending BR, then -...", {Concat({junk, Text("BR")}), Text("-0001;a;b;c;d;0A1B2C")},
       {{}, {text}}, 0},
      {"junk ending B, then junk", {Concat({junk, Text("B")}), junk}, {{}, {}}, 0},
      {"junk ending BR, then an envelope", {Concat({junk, Text("BR")}), envelope}, {{}, {envelopeOnly}}, 1},
      {"part of a text, then an envelope", {Text("BR-0001;a;b;"), envelope},
       {{}, {Text("BR-0001;a;b;"), envelopeOnly}}, 1},
      {"part of a text, then the first byte of an envelope, then its rest",
       {Text("BR-0001;a;b;"), TBytes(envelope.begin(), envelope.begin() + 1),
        TBytes(envelope.begin() + 1, envelope.end())},
       {{}, {}, {Text("BR-0001;a;b;"), envelopeOnly}}, 1},
      {"a whole text and the first byte of an envelope, then its rest",
       {Concat({text, TBytes(envelope.begin(), envelope.begin() + 1)}), TBytes(envelope.begin() + 1, envelope.end())},
       {{text}, {envelopeOnly}}, 1},
      {"a whole text and the head FF FF of an envelope, then its rest",
       {Concat({text, TBytes(envelope.begin(), envelope.begin() + 2)}), TBytes(envelope.begin() + 2, envelope.end())},
       {{text}, {envelopeOnly}}, 1},
  };
  for (const auto& c : cases) {
    TMRingBuffer ring;
    EXPECT_EQ(ExtractChunks(c.chunks, true, ring), c.taken) << c.name;
    EXPECT_EQ(ring.GetDataSize(), c.left) << c.name;
  }
}

// Bytes that start nothing: no FF, 68, 98 or 'B' among them.
TBytes Junk(std::size_t count, std::uint32_t seed) {
  TBytes junk(count);
  for (auto& b : junk) {
    seed = seed * 1103515245u + 12345u;
    const auto v = static_cast<std::uint8_t>(seed >> 16);
    b = v == 0xFF || v == 0x68 || v == 0x98 || v == 'B' ? std::uint8_t{0x11} : v;
  }
  return junk;
}

// The receive handlers extract until the first ReadEx that returns false. Whatever junk a single
// receive carries, that loop must reach the messages behind it and leave no more than the start of
// a message in the ring.
TEST(Extraction, OneReceiveGetsThroughAnyAmountOfJunk) {
  const TBytes envelope = EnvelopeWithTail(kFrame);
  const TBytes envelopeOnly(envelope.begin(), envelope.end() - 1);
  const TBytes registrationText = {'B', 'R', '-', 'G', 'W', '1', ';', 'a', ';', 'b', ';', 'c', ';', 'd', ';', '0', 'A', '1', 'B'};
  struct TCase {
    const char* name;
    bool gateway;
    TBytes stream;
    std::vector<TBytes> messages;
    std::int32_t left;
  };
  const TCase cases[] = {
      {"zeros, then a frame", false, Concat({TBytes(5000, 0x00), kFrame}), {kFrame}, 0},
      {"zeros, then an envelope", true, Concat({TBytes(5000, 0x00), envelope}), {envelopeOnly}, 1},
      {"junk, frame, junk, frame", false, Concat({Junk(3000, 1), kFrame, Junk(2000, 2), kFrame}), {kFrame, kFrame}, 0},
      {"junk, envelope, junk, envelope", true, Concat({Junk(3000, 3), envelope, Junk(2000, 4), envelope}),
       {envelopeOnly, envelopeOnly}, 1},
      {"junk, then a registration text", true, Concat({Junk(1500, 5), registrationText}), {registrationText}, 0},
      {"a frame, then junk", false, Concat({kFrame, Junk(4000, 6)}), {kFrame}, 0},
      {"junk, then half a frame", false, Concat({Junk(4000, 7), TBytes(kFrame.begin(), kFrame.begin() + 9)}), {}, 9},
      {"junk ending in 68", false, Concat({Junk(4000, 8), ExpandHex("68")}), {}, 1},
      {"junk ending in FF FF", true, Concat({Junk(4000, 9), ExpandHex("FF FF")}), {}, 2},
      {"junk ending in B", true, Concat({Junk(4000, 10), Text("B")}), {}, 1},
      {"junk ending in BR", true, Concat({Junk(4000, 11), Text("BR")}), {}, 2},
  };
  for (const auto& c : cases) {
    TMRingBuffer ring;
    ASSERT_TRUE(ring.WriteEx(c.stream.data(), static_cast<std::int32_t>(c.stream.size())));
    std::vector<TBytes> got;
    std::uint8_t out[TMRingBuffer::kWindow];
    std::int32_t len = 0;
    for (int guard = 0; guard < 100 && ring.ReadEx(out, len, c.gateway); ++guard) got.emplace_back(out, out + len);
    EXPECT_EQ(got, c.messages) << c.name;
    EXPECT_EQ(ring.GetDataSize(), c.left) << c.name;
  }
}

// 25 MB of zeros in the largest receives the service makes: the ring stays about one receive big.
TEST(Extraction, AJunkStreamKeepsTheRingSmall) {
  constexpr std::int32_t kReceive = 64 * 1024;
  const TBytes zeros(kReceive, 0x00);
  TMRingBuffer ring;
  std::uint8_t out[TMRingBuffer::kWindow];
  std::int32_t len = 0;
  for (int receive = 0; receive < 400; ++receive) {
    ASSERT_TRUE(ring.WriteEx(zeros.data(), kReceive));
    while (ring.ReadEx(out, len, receive % 2 == 0)) {
    }
    ASSERT_LT(ring.GetDataSize(), TMRingBuffer::kWindow) << receive;
  }
  EXPECT_LE(ring.GetBufferSize(), kReceive + 2 * TMRingBuffer::kDefaultSize);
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

// A closed connection's ring goes back to its first size, whatever it grew to; the slot and the
// ring object stay for the next connection.
TEST(RingTable, ReleaseGivesTheMemoryBack) {
  TManualClock clock;
  TMemoryRings table(clock);
  TMRingBuffer* ring = table.add(41);
  const TBytes big(100'000, 0x00);
  ASSERT_TRUE(table.WriteEx(41, big.data(), static_cast<std::int32_t>(big.size())));
  ASSERT_GT(ring->GetBufferSize(), 100'000);
  EXPECT_EQ(table.DataSize(41), 100'000);
  EXPECT_TRUE(table.del(41));
  EXPECT_EQ(ring->GetBufferSize(), TMemoryRingBuffer::kDefaultSize);
  EXPECT_EQ(ring->GetDataSize(), 0);
  EXPECT_EQ(table.DataSize(41), 0);

  // An idle release keeps the slot's block until the slot is bound again; then it goes too.
  ASSERT_EQ(table.add(42), ring);
  ASSERT_TRUE(table.WriteEx(42, big.data(), static_cast<std::int32_t>(big.size())));
  clock.Advance(std::chrono::seconds(700));
  ASSERT_TRUE(table.kick());
  EXPECT_EQ(table.add(43), ring);
  EXPECT_EQ(ring->GetBufferSize(), TMemoryRingBuffer::kDefaultSize);
  EXPECT_EQ(table.Count(), 1u);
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
