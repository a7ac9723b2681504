#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/core/Utf16.h"
#include "service/core/Utilities.h"

namespace vantrel {
namespace {

struct TScaledCase {
  double value;
  int k;
  int digits;
  const char* expected;
};

TEST(FormatScaled, ScalesRoundsAndPads) {
  const TScaledCase cases[] = {
      {12.345, 2, 7, "0001235"},       // 1234.4999.. in double is 1234.5 in single precision
      {-3.5, 0, 3, "004"},             // half away from zero, then the sign dropped
      {0.125, 1, 2, "01"},             // 1.25 rounds down
      {1.005, 2, 3, "101"},            // 100.49999999999999 becomes 100.5 in single precision
      {167772.17, 2, 8, "16777216"},   // above 2^24 the lowest digit is lost
      {5.0, 5, 2, "05"},               // k out of 1..4 leaves the value unscaled
      {123456.0, 0, 3, "123456"},      // a longer number keeps all its digits
      {0.0, 4, 4, "0000"},
      {-0.4, 0, 1, "0"},
      {99.99995, 4, 7, "1000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatScaled(c.value, static_cast<std::uint8_t>(c.k), static_cast<std::uint8_t>(c.digits)),
              c.expected)
        << c.value << " k=" << c.k << " D=" << c.digits;
  }
}

TEST(FormatScaled, NonFiniteGivesEmptyText) {
  EXPECT_EQ(FormatScaled(std::numeric_limits<double>::quiet_NaN(), 2, 4), "");
  EXPECT_EQ(FormatScaled(std::numeric_limits<double>::infinity(), 0, 4), "");
  EXPECT_EQ(FormatScaled(1e300, 0, 4), "");  // beyond single precision
}

TEST(TextRoutines, HexLineBreaksAndBits) {
  const std::uint8_t bytes[] = {0x68, 0x00, 0xAB, 0x16, 0xFE};
  EXPECT_EQ(BytesToHexStr(bytes), "6800AB16FE");
  EXPECT_EQ(BytesToHexStr({}), "");

  const std::pair<const char*, const char*> breaks[] = {
      {"{\r\n  \"a\": 1\r\n}", "{\"a\": 1}"},
      {"a\nb", "a\nb"},    // a lone LF stays
      {"a\rb", "a\rb"},    // so does a lone CR
      {"a   b", "a b"},      // three spaces leave one
      {"a    b", "ab"},      // four leave none
      {"\r\r\n\n", "\r\n"},  // only the CR LF pair is removed, once
  };
  for (const auto& [in, out] : breaks) EXPECT_EQ(RemoveLineBreaks(in), out) << in;

  EXPECT_EQ(WordToBinStr(5), "0000000000000101");
  EXPECT_EQ(WordToBinStr(0x8001), "1000000000000001");

  std::uint8_t b = 0;
  SetByteBit(b, 7, true);
  SetByteBit(b, 0, true);
  SetByteBit(b, 8, true);   // out of range: nothing
  SetByteBit(b, -1, true);  // out of range: nothing
  EXPECT_EQ(b, 0x81);
  SetByteBit(b, 7, false);
  EXPECT_EQ(b, 0x01);
  std::uint16_t w = 0xFFFF;
  SetWordBit(w, 15, false);
  SetWordBit(w, 16, false);
  EXPECT_EQ(w, 0x7FFF);

  EXPECT_EQ(IfThenStr(true, std::string_view("Succ"), std::string_view("Err")), "Succ");
  EXPECT_EQ(IfThenStr(false, std::string_view("Succ"), std::string_view("Err")), "Err");
}

TEST(ParseDateTime, ReadsTheFixedFormatAndFallsBackToNow) {
  TManualClock clock;
  const TDateTime now = NowDateTime(clock);
  struct TCase {
    const char* text;
    TLocalTime expected;
  };
  const TCase good[] = {
      {"2024-05-20 13:45:10", {2024, 5, 20, 13, 45, 10, 0}},
      {"2023-12-01", {2023, 12, 1, 0, 0, 0, 0}},
      {"2023-1-2 3:04", {2023, 1, 2, 3, 4, 0, 0}},
      {"2024-02-29 23:59:59.123", {2024, 2, 29, 23, 59, 59, 123}},
  };
  for (const auto& c : good) {
    EXPECT_EQ(DecodeDateTime(ParseDateTime(c.text, clock)), c.expected) << c.text;
  }
  for (const char* bad : {"2023-13-01 00:00:00", "", "20/05/2024", "2023-02-29", "2024-05-20 24:00:00",
                          "2024-05-20T13:45:10", "2024-05-20 13:45:10 junk"}) {
    EXPECT_DOUBLE_EQ(ParseDateTime(bad, clock), now) << bad;
  }
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}), 2.5);
  const TLocalTime t{2026, 12, 16, 8, 15, 2, 114};
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(t)), t);
  EXPECT_EQ(FormatDateTime(t), "2026-12-16 08:15:02");
  EXPECT_EQ(FormatDateTimeMs(t), "2026-12-16 08:15:02.114");
}

TEST(SystemRoutines, VersionAndMemory) {
  EXPECT_EQ(GetFileVersionStr(), VANTREL_TEST_VERSION);
  const std::uint32_t rss = GetProcessMemory();
  EXPECT_GT(rss, 100u * 1024u);
  EXPECT_FALSE(SetLocalClock(EncodeDateTime({2024, 2, 30, 0, 0, 0, 0}) + 1e9));  // not a valid time
}

TEST(Utf16, RoundTripsAndReplacesMalformedInput) {
  const std::string text = "Corvel(电表前置) - 𝄞";
  std::string bytes;
  AppendUtf16LE(bytes, text);
  EXPECT_EQ(bytes.size(), 2u * (15 + 2));  // the clef needs a surrogate pair
  EXPECT_EQ(Utf16LEToUtf8(bytes), text);
  std::string bad;
  AppendUtf16LE(bad, "a\xC3");  // truncated sequence
  AppendUtf16LE(bad, "\xED\xA0\x80");  // an encoded surrogate is not valid UTF-8
  EXPECT_EQ(Utf16LEToUtf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantrel
