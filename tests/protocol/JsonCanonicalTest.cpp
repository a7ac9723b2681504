#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "service/protocol/JsonCanonical.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/ReplyDecoder.h"
#include "tests/protocol/ReplyExamples.h"

namespace vantrel::test {
namespace {

// What parsing into a tree and dumping it gives: the text the direct writer must match byte for
// byte.
std::string ThroughTheTree(const std::string& json) {
  const auto parsed = ParseJson(json);
  return parsed ? parsed->dump(-1, ' ', false, TJson::error_handler_t::replace) : "<not JSON>";
}

TEST(JsonCanonical, WritesWhatTheTreeWrites) {
  const char* const cases[] = {
      // numbers: the decoder's own forms, and those a dump writes differently from the text
      R"({"a":1,"b":-0,"c":0.8,"d":1e-04,"e":100.0,"f":1e2,"g":-0.0,"h":12345678901234567890})",
      R"({"big":18446744073709551616,"neg":-9223372036854775808,"tiny":5e-324,"exp":1.5E+3})",
      // strings: escapes written differently, control characters, UTF-8 kept, the solidus
      R"({"s":"\u00e9\/\"\\\b\f\n\r\t\u0001\u001f\u007f","k\u0000ey":"中文 两  空格","e":""})",
      // containers, nesting, spacing and line breaks of the input
      "{ \"a\" : [ 1 , [ ] , { } , [ { \"b\" : null } ] ] ,\r\n \"t\" : true , \"f\" : false }",
      R"([1,"x",{"y":[2,3]},[]])", R"("just a string")", "42", "null", "[]", "{}",
      // the same key in different objects is not a repeat
      R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    std::string out = "prefix:";
    ASSERT_TRUE(AppendCanonicalJson(json, out));
    EXPECT_EQ(out, "prefix:" + ThroughTheTree(json));
  }
}

TEST(JsonCanonical, RefusesWhatOnlyTheTreeCanAnswer) {
  for (const char* json : {R"({"a":1,"a":2})", R"({"x":{"b":1,"c":2,"b":3}})", "", "{", R"({"a":1} x)", "[1,]",
                           "nul", "\"\xff\"", "{\"a\":1}{}", "1e400"}) {
    SCOPED_TRACE(json);
    std::string out = "kept";
    EXPECT_FALSE(AppendCanonicalJson(json, out));
    EXPECT_EQ(out, "kept");
  }
}

// Every reply of the decoder's examples goes through the direct writer unchanged from the tree's.
TEST(JsonCanonical, TheDecodersRepliesAsTheTreeWritesThem) {
  for (const auto& example : ReplyExamples()) {
    SCOPED_TRACE(example.name);
    const TMeterReply reply = DecodeReply(example.frame, example.roadMask);
    if (reply.Json.empty()) continue;
    std::string out;
    ASSERT_TRUE(AppendCanonicalJson(reply.Json, out));
    EXPECT_EQ(out, ThroughTheTree(reply.Json));
  }
}

// A decoded reply says it is canonical exactly when the canonical writer leaves it unchanged: the
// reply to the platform then embeds it without reading it again. Every kind is, but for the rates
// whose numbers the decoder writes with an exponent.
TEST(JsonCanonical, ADecodedReplyIsCanonicalWhenTheWriterLeavesItUnchanged) {
  for (const TReplyKind& kind : EveryReplyKind()) {
    SCOPED_TRACE(kind.name);
    const TMeterReply reply = DecodeReply(kind.frame, kind.roadMask);
    if (reply.Json.empty()) {
      EXPECT_TRUE(reply.Command.empty());
      continue;
    }
    std::string out;
    ASSERT_TRUE(AppendCanonicalJson(reply.Json, out));
    EXPECT_EQ(reply.JsonCanonical, out == reply.Json) << reply.Json << "\n" << out;
    EXPECT_EQ(reply.JsonCanonical, kind.name != "0511 rates below 0.001");
  }
}

TEST(JsonCanonical, TheDecodersRatesKeepTheirOwnFormInTheirText) {
  const TMeterReply reply =
      DecodeReply(ReplyFrame(0x91, 0x05, 17, {{11, {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10}}}));
  EXPECT_EQ(reply.Json, R"({"command":"0511","topRate":1e-04,"peakRate":5e-04,"flatRate":0.001,"valleyRate":0})");
  EXPECT_FALSE(reply.JsonCanonical);
  std::string out;
  ASSERT_TRUE(AppendCanonicalJson(reply.Json, out));
  EXPECT_EQ(out, R"({"command":"0511","topRate":0.0001,"peakRate":0.0005,"flatRate":0.001,"valleyRate":0})");
}

// The one number format both writers share is the tree's.
TEST(JsonCanonical, NumbersAsTheTreeWritesThem) {
  for (const double value : {0.0001, 0.0009, 0.8, 100.0, 1e14, 1e15, 1e-5, -1234.5, 5e-324, 1.7976931348623157e308,
                             std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(value);
    std::string out = ">";
    AppendCanonicalNumber(value, out);
    EXPECT_EQ(out, ">" + TJson(value).dump(-1, ' ', false, TJson::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace vantrel::test
