// The self-check's pure parts: the certificate's problem in words, the clock's item, the values of
// Config.INI the service would bound, and the two printed forms of a report. The checks against
// real peers are in tests/service/self-check.sh.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "service/check/CheckReport.h"
#include "service/check/PlatformCheck.h"
#include "service/check/SettingsCheck.h"
#include "service/core/DateTime.h"
#include "service/platform/TlsProblem.h"

namespace vantrel::check {
namespace {

// Several verification results share one wording, so the table checks the opening words for each
// number. The last row, 99, is a result with no wording of its own: the text then quotes the
// number itself.
TEST(CertificateProblem, NamesEachKindOfRefusal) {
  const struct {
    long verify;
    const char* begins;
  } cases[] = {
      {20, "unknown authority"}, {19, "unknown authority"}, {18, "unknown authority"}, {2, "unknown authority"},
      {21, "unknown authority"}, {62, "wrong host"},        {64, "wrong host"},        {0, "wrong host"},
      {1, "wrong host"},         {10, "expired"},           {9, "not yet valid"},      {23, "revoked"},
      {99, "the platform's certificate was refused (OpenSSL verification result 99)"},
  };
  // rfind with position 0 can match only at the very start, so this is a prefix test: the same
  // words further on in the text give npos and fail.
  for (const auto& c : cases) {
    const std::string text = CertificateProblemText(c.verify, "platform.example", "2020-01-01 00:00:00");
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << c.verify << ": " << text;
  }
  EXPECT_NE(CertificateProblemText(62, "platform.example", "").find("\"platform.example\""), std::string::npos);
  EXPECT_NE(CertificateProblemText(9, "h", "2020-01-01 00:00:00").find("clock"), std::string::npos);
  EXPECT_NE(CertificateProblemText(9, "h", "2020-01-01 00:00:00").find("2020-01-01 00:00:00"), std::string::npos);
}

// The bound is inclusive on both sides: 12:01:00 against 12:00:00 is 60 s and passes, 12:01:01 is
// 61 s and fails. The direction is that of this machine, so a later platform time reads as
// "behind". A text that is no time fails the item, while an empty one passes as not compared.
TEST(ClockItem, PassesWithinAMinuteAndSaysWhichWayItIsOff) {
  const TLocalTime here{2026, 5, 1, 12, 0, 0, 0};
  const auto now = FromLocalTime(here);
  const struct {
    const char* sysTime;
    bool ok;
    const char* says;
  } cases[] = {
      {"2026-05-01 12:00:00", true, "within 0 s"},
      {"2026-05-01 12:01:00", true, "within 60 s"},
      {"2026-05-01 11:59:00", true, "within 60 s"},
      {"2026-05-01 12:01:01", false, "61 s behind the platform's"},
      {"2026-05-01 11:50:00", false, "600 s ahead of the platform's"},
      {"yesterday", false, "is not a time"},
      {"", true, "not compared"},
  };
  for (const auto& c : cases) {
    const TCheckItem item = ClockItem(c.sysTime, now);
    EXPECT_EQ(item.name, "clock");
    EXPECT_EQ(item.ok, c.ok) << c.sysTime << ": " << item.text;
    EXPECT_NE(item.text.find(c.says), std::string::npos) << c.sysTime << ": " << item.text;
  }
}

// Stands in for Config.INI with a map keyed "section/key". The match is exact, including case, and
// a key not in the map yields the caller's default, as a missing line would.
class TMapReader final : public TIniReader {
 public:
  explicit TMapReader(std::map<std::string, std::string> values) : fValues(std::move(values)) {}
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const override {
    const auto it = fValues.find(std::string(section) + "/" + std::string(key));
    return it == fValues.end() ? std::string(def) : it->second;
  }

 private:
  std::map<std::string, std::string> fValues;
};

// Param01=60 sits exactly on a lower bound and iGatewayMax=100 is in range, so neither may be
// reported. "x" takes the other wording, because a text that is no number falls back to its
// default instead of being replaced.
TEST(OutOfBounds, NamesEveryValueTheServiceWouldReplace) {
  const TMapReader ini({{"PLAT/Param02", "30"},
                        {"PLAT/Param01", "60"},
                        {"OTHER/iLogLevel", "12"},
                        {"OTHER/iReTrySendCount", "x"},
                        {"PORT/iSockPort_Gateway", "70000"},
                        {"LIMIT/iConnInMaxKB", "2"},
                        {"LIMIT/iGatewayMax", "100"}});
  const auto problems = OutOfBounds(ini);
  // Compared as a whole list, so the order counts too. It is the order in which OutOfBounds checks
  // the keys, not that of the map, which would put LIMIT first.
  const std::vector<std::string> expected = {
      "[PORT] iSockPort_Gateway=70000 is outside 1..65535 (the service replaces it)",
      "[PLAT] Param02=30 is outside 60..1440 (the service replaces it)",
      "[OTHER] iLogLevel=12 is outside 0..7 (the service replaces it)",
      "[OTHER] iReTrySendCount=x is not a number (its default is used)",
      "[LIMIT] iConnInMaxKB=2 is outside 4..65536 (the service replaces it)",
  };
  EXPECT_EQ(problems, expected);
  // With no values each read returns its default, so this also shows that no default lies outside
  // its own bounds.
  EXPECT_TRUE(OutOfBounds(TMapReader({})).empty());
}

// In the JSON each item sits under its own name beside the overall "passed". The quotes in the
// database text must be escaped there and come back unchanged from the parser, while the printed
// lines carry them as they are.
TEST(Report, LinesAndJsonSayTheSame) {
  TCheckReport report;
  report.Add("settings", true, "fine");
  report.Add("database", false, "login refused \"x\"");
  EXPECT_FALSE(report.AllPassed());
  EXPECT_EQ(ReportLines(report), "ok   settings: fine\nFAIL database: login refused \"x\"\n1 of 2 checks failed\n");
  const auto json = nlohmann::json::parse(ReportJson(report));
  EXPECT_EQ(json["settings"]["ok"], true);
  EXPECT_EQ(json["database"]["ok"], false);
  EXPECT_EQ(json["database"]["text"], "login refused \"x\"");
  EXPECT_EQ(json["passed"], false);
  TCheckReport passing;
  passing.Add("settings", true, "fine");
  EXPECT_TRUE(passing.AllPassed());
  EXPECT_EQ(ReportLines(passing), "ok   settings: fine\nall checks passed\n");
}

}  // namespace
}  // namespace vantrel::check
