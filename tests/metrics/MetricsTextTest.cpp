// The registry and its text format: each primitive written as Prometheus reads it, histogram
// buckets inclusive of their bound and cumulative, mirrored totals never going back, and the
// service's own set: every family named once with its type, every label fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service/core/Metrics.h"
#include "service/core/ServiceMetrics.h"

namespace vantrel::metrics {
namespace {

// The expected texts pin where the notation changes: 1e15 is still written out in full, 1e16 goes
// to exponent form, and the exponent has at least two digits (1.5e-07). Comparing the texts rather
// than the numbers lets NaN be a case too, since NaN equals nothing, not even itself.
TEST(MetricsText, ValuesAsTheFormatWritesThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {1, "1"},        {-3, "-3"},   {0.25, "0.25"}, {1e15, "1000000000000000"}, {1e16, "1e+16"},
               {12345678, "12345678"}, {1.5e-7, "1.5e-07"}, {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

// Both escape the backslash and the line break, which would otherwise end the line early. The
// double quote is escaped in label values alone, because there it would close the value.
TEST(MetricsText, EscapesHelpAndLabelValues) {
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  EXPECT_EQ(EscapeLabelValue("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
}

TEST(MetricsText, CounterGaugeAndHistogramWrittenInFull) {
  TMetricsRegistry registry;
  TCounter sent;
  TCounter lost;
  TGauge depth;
  THistogram trip{0.5, 1, 2};
  registry.Add("t_sent_total", "Texts sent.\nSecond line", sent, R"(port="a")");
  // A second series under a name already registered joins that family: its own help text is
  // dropped, and HELP and TYPE are written once above both series.
  registry.Add("t_sent_total", "ignored", lost, R"(port="b")");
  registry.Add("t_depth", "Depth.", depth);
  registry.Add("t_trip_seconds", "Trip.", trip);
  // The values change only after registration, so the text has to show what the primitives hold
  // when it is written, not what they held when added.
  sent.Add(3);
  lost.Add();
  depth.Set(2.5);
  // 0.1 and 0.5 fall within le="0.5" (2), 0.75 and 1.0 bring le="1" to 4, nothing lies between 1
  // and 2, so le="2" stays at 4, and 5.0 is counted by +Inf alone (5). The sum is 7.35.
  for (const double s : {0.1, 0.5, 0.75, 1.0, 5.0}) trip.Observe(s);

  EXPECT_EQ(registry.Text(),
            "# HELP t_sent_total Texts sent.\\nSecond line\n"
            "# TYPE t_sent_total counter\n"
            "t_sent_total{port=\"a\"} 3\n"
            "t_sent_total{port=\"b\"} 1\n"
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth 2.5\n"
            "# HELP t_trip_seconds Trip.\n"
            "# TYPE t_trip_seconds histogram\n"
            "t_trip_seconds_bucket{le=\"0.5\"} 2\n"
            "t_trip_seconds_bucket{le=\"1\"} 4\n"
            "t_trip_seconds_bucket{le=\"2\"} 4\n"
            "t_trip_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_trip_seconds_sum 7.35\n"
            "t_trip_seconds_count 5\n");
}

TEST(MetricsText, HistogramWithLabelsAndOddObservations) {
  TMetricsRegistry registry;
  THistogram h{1, 1, 0.5, 2};  // bounds that do not rise are left out: 1, 2
  registry.Add("h", "H.", h, R"(kind="x")");
  h.Observe(-4);  // a clock step backwards counts as no time
  h.Observe(std::nan(""));
  h.Observe(2);
  // -4 and NaN each count as an observation of 0, which gives 2 in le="1"; the 2 sits on its bound
  // and makes 3. The sum stays 2, where a NaN added as it came would have turned it into NaN for
  // good.
  const std::string text = registry.Text();
  EXPECT_NE(text.find("h_bucket{kind=\"x\",le=\"1\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{kind=\"x\",le=\"2\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{kind=\"x\",le=\"+Inf\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_sum{kind=\"x\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("le=\"0.5\""), std::string::npos) << text;
}

TEST(MetricsText, MirrorNeverGoesBackAndAddsFromManyThreads) {
  TCounter c;
  c.Mirror(10);
  // A mirrored total below the present one is ignored, so the counter stays at 10.
  c.Mirror(7);
  EXPECT_EQ(c.Value(), 10u);
  TGauge g;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Add();
        g.Add(1);
      }
    });
  }
  // Destroying the jthreads joins them, so the values are read after the last addition: 10
  // mirrored plus 4 x 10000 gives 40010. The gauge's whole numbers are exact in a double, so it
  // can be compared for equality.
  threads.clear();
  EXPECT_EQ(c.Value(), 40010u);
  EXPECT_EQ(g.Value(), 40000.0);
}

// The service's own set, as a scrape shows it: HELP and TYPE once per family, before its series;
// names and labels of the allowed form; no series twice.
TEST(MetricsText, ServiceSetIsWellFormed) {
  const std::string text = ServiceMetrics().Registry().Text();
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, std::string> types;
  std::set<std::string> series;
  std::string family;
  // Group 1 is the name and group 2 the whole label block, empty for a series without labels. A
  // label value holding a quote or a backslash does not match, so none that needs escaping for
  // these gets through.
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? (\S+)$)");
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string type;
      words >> family >> type;
      // The family read here stays current for the sample lines below it until the next TYPE line.
      EXPECT_TRUE(types.emplace(family, type).second) << "family typed twice: " << family;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    const std::string name = m[1];
    // Only the start has to match, because a histogram's samples add _bucket, _sum or _count to
    // the family name.
    EXPECT_EQ(name.rfind(family, 0), 0u) << name << " outside its family " << family;
    EXPECT_EQ(name.rfind("vantrel_", 0), 0u) << name;
    if (types[family] == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
    // Name and labels together identify a series, so the buckets of one histogram differ by their
    // le label.
    EXPECT_TRUE(series.insert(m[1].str() + m[2].str()).second) << "series twice: " << line;
  }
  // These families must be there; others may be present without failing the test.
  for (const char* expected : {"vantrel_links_up", "vantrel_connections_refused_total", "vantrel_commands_queued",
                               "vantrel_commands_in_flight", "vantrel_commands_answered_total",
                               "vantrel_commands_given_up_total", "vantrel_command_round_trip_seconds",
                               "vantrel_commands_queued_bytes", "vantrel_send_queue_depth", "vantrel_send_queue_bytes",
                               "vantrel_replies_dropped_total", "vantrel_readings_stored_total", "vantrel_platform_connected",
                               "vantrel_https_calls_total", "vantrel_worker_last_cycle_seconds", "vantrel_uptime_seconds",
                               "vantrel_build_info"}) {
    EXPECT_TRUE(types.contains(expected)) << expected;
  }
}

// Only a whole path is recognised: one with a further segment, like a null pointer, falls to
// Other, so unexpected paths add no new values.
TEST(MetricsText, HttpPathsAreBounded) {
  EXPECT_EQ(HttpPathOf("/v1/hearter"), THttpPath::Heartbeat);
  EXPECT_EQ(HttpPathOf("/v1/doMeterReadingRecord"), THttpPath::Readings);
  EXPECT_EQ(HttpPathOf("/v1/queryPreposeRoom"), THttpPath::DeviceList);
  EXPECT_EQ(HttpPathOf("/v1/hearter/x"), THttpPath::Other);
  EXPECT_EQ(HttpPathOf(nullptr), THttpPath::Other);
}

}  // namespace
}  // namespace vantrel::metrics
