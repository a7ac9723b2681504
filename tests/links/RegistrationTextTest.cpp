/*
 * Runs a table of texts through SplitRegistrationText and compares the field lists it returns,
 * showing which characters part fields and which only trim.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/links/RegistrationText.h"

namespace vantrel::test {
namespace {

using Fields = std::vector<std::string>;

TEST(RegistrationText, FieldSplitting) {
  // Semicolons keep empty fields, so "a;;b" gives three; blanks beside one add none, and an
  // unclosed quote runs to the end.
  const std::pair<const char*, Fields> cases[] = {
      {"BR-0001;a;b;c;d;0A1B2C", {"BR-0001", "a", "b", "c", "d", "0A1B2C"}},
      {"BR-0001;a;b;c;d;0A1B2C\r\n", {"BR-0001", "a", "b", "c", "d", "0A1B2C"}},
      {"  BR-0001 ; a;b", {"BR-0001", "a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {"a;b;", {"a", "b", ""}},
      {"a b;c", {"a", "b", "c"}},
      {R"("x;y";"say ""hi""";z)", {"x;y", R"(say "hi")", "z"}},
      {R"("open)", {"open"}},
      {"", {}},
      {"\r\n", {}},
  };
  for (const auto& [text, fields] : cases) EXPECT_EQ(SplitRegistrationText(text), fields) << text;
}

}  // namespace
}  // namespace vantrel::test
