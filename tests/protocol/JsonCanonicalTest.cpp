#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::test
