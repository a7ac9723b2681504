#include <gtest/gtest.h>

#include "service/protocol/JsonText.h"
#include "service/protocol/ReplyDecoder.h"
#include "tests/protocol/ReplyExamples.h"

namespace vantrel::test {
namespace {

TEST(ReplyDecoder, EveryExample) {
  for (const auto& e : ReplyExamples()) {
    SCOPED_TRACE(e.name);
    std::string reason;
    // Shows first that the example is a well-formed frame, so that a mismatch below points to the
    // decoding and not to the test data.
    ASSERT_TRUE(CheckDeviceData(e.frame, reason)) << reason;
    const TMeterReply reply = DecodeReply(e.frame, e.roadMask);
    EXPECT_EQ(reply.Json, e.json);
    EXPECT_EQ(reply.Reason, e.reason);
  }
}

TEST(ReplyDecoder, ImpossibleDatesFail) {
  const TBytes badMonth = ReplyFrame(0x91, 0x86, 13, {{12, {0x01, 0x30, 0x08, 0x15, 0x13, 0x24}}});
  // The third data byte is the hour, and 24 is just past the last valid one.
  const TBytes badClock = ReplyFrame(0x91, 0x03, 8, {{11, {0x00, 0x00, 0x24, 0x01, 0x01, 0x01, 0x24}}});
  for (const TBytes& frame : {badMonth, badClock}) {
    try {
      DecodeReply(frame);
      ADD_FAILURE() << "decoded";
    } catch (const TReplyError& e) {
      EXPECT_EQ(e.Kind(), TReplyError::TKind::BadDate);
    }
  }
}

// A reply whose data length promises fewer bytes than its layout reads is refused, never read past.
TEST(ReplyDecoder, RepliesShorterThanTheirLayoutAreRefused) {
  struct TCase {
    std::uint8_t c, di, shortLength;
    const char* command;
  };
  // Most lengths are one byte below what the layout needs, such as 7 where the clock takes the DI
  // and seven bytes. For 0811 a block has 48 bytes, so 49 is one block and 97 two: 48 cuts the
  // first block short and 60 the second. The expected command is the DI followed by the control
  // code with its 80H bit cleared, 91H giving 11.
  const TCase cases[] = {{0x91, 0x03, 7, "0311"},  {0x91, 0x05, 16, "0511"},  {0x91, 0x08, 48, "0811"},
                         {0x91, 0x08, 60, "0811"}, {0x91, 0x85, 176, "8511"}, {0x91, 0x87, 43, "8711"},
                         {0x91, 0x88, 32, "8811"}, {0x91, 0x89, 6, "8911"},   {0x91, 0x8A, 9, "8A11"},
                         {0x94, 0x64, 2, "6414"},  {0x9C, 0x21, 1, "211C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" L=") + std::to_string(c.shortLength));
    try {
      DecodeReply(ReplyFrame(c.c, c.di, c.shortLength));
      ADD_FAILURE() << "decoded";
    } catch (const TReplyError& e) {
      EXPECT_EQ(e.Kind(), TReplyError::TKind::TooShort);
      EXPECT_EQ(e.Command(), c.command);
    }
  }
  // An enabled holiday period needs its two dates; a disabled one only its flag.
  EXPECT_THROW(DecodeReply(ReplyFrame(0x91, 0x86, 12, {{12, {0x01}}})), TReplyError);
  // Length 3 ends at the flag, offset 12. The dates take offsets 13 to 22, so an enabled period
  // needs length 13, and the 12 above is one byte short.
  EXPECT_NO_THROW(DecodeReply(ReplyFrame(0x91, 0x86, 3)));
  // No blocks at all is a valid (empty) data set.
  EXPECT_EQ(DecodeReply(ReplyFrame(0x91, 0x08, 1)).Json,
            R"({"command":"0811","list":[],"elecZA":0,"elecJA":0,"elecFA":0,"elecPA":0,"elecGA":0,)"
            R"("currentA":0,"efficiencyA":0,"balanceA":0})");
}

// A mask given as a number is read by its digits. Text that is not four characters long, broken
// JSON and a missing road give the default 1100, roads 1 and 2.
TEST(ReplyDecoder, RoadMaskAndAddress) {
  EXPECT_EQ(RoadMaskOf(R"({"road":"0101"})"), "0101");
  EXPECT_EQ(RoadMaskOf(R"({"road":1010})"), "1010");
  EXPECT_EQ(RoadMaskOf(R"({"road":"01"})"), "1100");
  EXPECT_EQ(RoadMaskOf("not json"), "1100");
  EXPECT_EQ(RoadMaskOf(R"({"command":"0811"})"), "1100");
  EXPECT_EQ(FrameAddress(ReplyFrame(0x91, 0x04, 1)), "123456789012");
}

// Text that reads as a number loses its extra zeros and its plus sign, and minus zero becomes 0.
// Long fractions are rounded to 15 significant digits. Other text, the empty one included, comes
// back in quotes.
TEST(JsonText, LiteralOrString) {
  const std::pair<const char*, const char*> cases[] = {
      {"100.00", "100"},  {"0120", "120"},     {"0.8000", "0.8"}, {"1.2345", "1.2345"}, {"-1.00", "-1"},
      {"0.00", "0"},      {"-0.00", "0"},      {"0A", "\"0A\""},  {"", "\"\""},         {"1e3", "1000"},
      {"12.", "12"},      {".5", "0.5"},       {"+7", "7"},       {"1000000.00", "1000000"},
      {"0.1234567890123456", "0.123456789012346"}, {"3.75", "3.75"}, {"12:30", "\"12:30\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(LiteralOrString(in), out) << in;
}

// The writer knows whether its text is as the canonical writer would write it: a number whose
// shortest form the canonical one writes otherwise, a byte past ASCII or a text given raw makes it
// not.
TEST(JsonText, TheWriterTellsWhetherItsTextIsCanonical) {
  struct TCase {
    const char* literal;
    const char* string;
    bool raw;
    bool canonical;
  };
  const TCase cases[] = {
      {"0.8000", "08:30", false, true},   {"100.00", "0A", false, true},  {"0.0010", "", false, true},
      {"0.0001", "x", false, false},      {"0.0009", "x", false, false},  {"1e20", "x", false, true},
      {"0.5", "\xc3\xa9", false, false}, {"0.5", "a\"\n", false, true}, {"0.5", "x", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.literal);
    TJsonWriter w;
    w.BeginObject().Key("n").Literal(c.literal).Key("s").String(c.string).Key("i").Integer(-7).Key("b").Bool(true);
    if (c.raw) w.Key("r").Raw("1");
    w.EndObject();
    EXPECT_EQ(w.Canonical(), c.canonical) << w.Text();
  }
}

// Here a value gets a JSON type from its text: true and null are recognised in upper or mixed
// case, and 0012 becomes the number 12, losing its zeros.
TEST(JsonText, TypedByContent) {
  EXPECT_EQ(TypedByContent("1001").dump(), "1001");
  EXPECT_EQ(TypedByContent("0012").dump(), "12");
  EXPECT_EQ(TypedByContent("P1001").dump(), "\"P1001\"");
  EXPECT_EQ(TypedByContent("TRUE").dump(), "true");
  EXPECT_EQ(TypedByContent("Null").dump(), "null");
  EXPECT_EQ(TypedByContent("1.5").dump(), "1.5");
  EXPECT_EQ(TypedByContent("").dump(), "\"\"");
}

}  // namespace
}  // namespace vantrel::test
