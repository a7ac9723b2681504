// The nesting limit at the door: a text nested deeper than kMaxJsonDepth is refused by the parser
// and by the direct writer alike, whatever hides in its strings, and a member read as text is only
// a string or a number (an object or an array counts as absent, so nothing walks a foreign tree).
#include <gtest/gtest.h>

#include <string>

#include "service/protocol/JsonCanonical.h"
#include "service/protocol/JsonDepth.h"
#include "service/protocol/JsonRead.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

// `depth` objects {"k": ... } nested around 1.
std::string NestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
  text += '1';
  text.append(depth, '}');
  return text;
}

TEST(JsonDepth, CountsContainersOutsideStringsOnly) {
  struct TCase {
    const char* name;
    std::string text;
    bool within;
  };
  const std::string atLimit = NestedJson(kMaxJsonDepth);
  const TCase cases[] = {
      {"arrays at the limit", atLimit, true},
      {"arrays one past the limit", NestedJson(kMaxJsonDepth + 1), false},
      {"objects at the limit", NestedObjects(kMaxJsonDepth), true},
      {"objects one past the limit", NestedObjects(kMaxJsonDepth + 1), false},
      {"objects and arrays mixed past the limit", NestedJson(kMaxJsonDepth / 2, NestedObjects(kMaxJsonDepth / 2 + 1)),
       false},
      {"what a hostile platform sends", R"({"action":)" + NestedJson(50'000) + R"(,"data":{}})", false},
      {"brackets in a string do not count", R"({"s":")" + std::string(1000, '[') + R"("})", true},
      {"an escaped quote does not end the string", R"({"s":"\")" + std::string(1000, '{') + R"("})", true},
      {"an escaped backslash does end it", "[\"\\\\\"" + NestedJson(kMaxJsonDepth) + "]", false},
      {"keys are strings too", R"({"[[[[":)" + NestedJson(kMaxJsonDepth - 1) + "}", true},
      {"closing brackets first never go below zero", std::string(100, ']') + NestedJson(kMaxJsonDepth), true},
      {"a string left open", "[\"" + std::string(1000, '['), true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonDepthWithin(c.text), c.within);
  }
  // Side by side means one after the other: ten thousand arrays at depth 2 are within 2.
  std::string flat = "[";
  for (int i = 0; i < 10'000; ++i) flat += i == 0 ? "[]" : ",[]";
  flat += "]";
  EXPECT_TRUE(JsonDepthWithin(flat, 2));
  EXPECT_FALSE(JsonDepthWithin(flat, 1));
}

TEST(JsonDepth, TheParserAndTheDirectWriterRefuseTheSameTexts) {
  for (const std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, std::size_t{200'000}}) {
    SCOPED_TRACE(depth);
    const bool within = depth <= kMaxJsonDepth;
    for (const std::string& text : {NestedJson(depth), NestedObjects(depth), R"({"code":)" + NestedJson(depth - 1) + "}"}) {
      EXPECT_EQ(ParseJson(text).has_value(), within);
      std::string out = "kept";
      EXPECT_EQ(AppendCanonicalJson(text, out), within);
      if (within) {
        EXPECT_EQ(out, "kept" + ParseJson(text)->dump());
      } else {
        EXPECT_EQ(out, "kept") << "a refusal leaves the output as it was";
      }
    }
  }
}

TEST(JsonDepth, ANulByteDoesNotHideWhatFollowsIt) {
  // The parser reads "0" and stops at the NUL; the count goes on, and both refuse the text alike.
  const std::string text = std::string("0\0", 2) + NestedJson(kMaxJsonDepth + 1);
  EXPECT_FALSE(ParseJson(text));
  std::string out;
  EXPECT_FALSE(AppendCanonicalJson(text, out));
}

TEST(JsonDepth, AMemberReadAsTextIsAStringOrANumberOnly) {
  const auto json = ParseJson(R"({"s":"text","i":12,"f":0.5,"t":true,"n":null,"a":[1,["x"]],"o":{"k":"v"},)"
                              R"("deep":)" + NestedJson(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(json);
  struct TCase {
    const char* key;
    const char* text;  // with the default "absent"
  };
  for (const auto& c : {TCase{"s", "text"}, TCase{"i", "12"}, TCase{"f", "0.5"}, TCase{"t", "true"}, TCase{"n", ""},
                        TCase{"a", "absent"}, TCase{"o", "absent"}, TCase{"deep", "absent"}, TCase{"none", "absent"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(JsonText(*json, c.key, "absent"), c.text);
  }
  EXPECT_EQ(JsonHex(*json, "a", "1F"), 0x1F) << "an array is no hexadecimal text: the default";
}

}  // namespace
}  // namespace vantrel::test
