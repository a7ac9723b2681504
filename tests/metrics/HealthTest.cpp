// The health rule, the request-head reader and the database probe: each reason of a 503 on its own
// (a folder that cannot be written named), the platform link never one; request lines as servers and scrapers send them, and the broken ones;
// a probe that answers, fails, or hangs like a frozen server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "service/core/ServiceMetrics.h"
#include "service/metrics/DatabaseProbe.h"
#include "service/metrics/HealthCheck.h"
#include "service/metrics/RequestHead.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// A service as healthy as it gets: both ports listen, the workers cycled a second ago, the
// database answered.
void MakeHealthy(metrics::TServiceMetrics& m) {
  // Every gauge a row may spoil starts with a passing value, so the reason that row expects can
  // come only from its own change. Ages are in seconds.
  for (auto& port : m.ports) port.listening.Set(1);
  for (auto& worker : m.workers) worker.lastCycleAge.Set(1);
  m.dbUp.Set(1);
  m.dbProbeAge.Set(2);
  m.platformConnected.Set(1);
}

TEST(Health, EachReasonAloneMakesItUnhealthy) {
  const struct {
    const char* name;
    void (*spoil)(metrics::TServiceMetrics&);
    double sampleAge;
    const char* reason;  // empty: healthy
  } cases[] = {
      {"healthy", [](metrics::TServiceMetrics&) {}, 0.5, ""},
      {"platform away is no reason", [](metrics::TServiceMetrics& m) { m.platformConnected.Set(0); }, 0.5, ""},
      {"gateway port closed", [](metrics::TServiceMetrics& m) { m.ports[0].listening.Set(0); }, 0.5,
       "gateway port: not listening"},
      {"device port closed", [](metrics::TServiceMetrics& m) { m.ports[1].listening.Set(0); }, 0.5,
       "device port: not listening"},
      {"task worker stuck", [](metrics::TServiceMetrics& m) { m.workers[0].lastCycleAge.Set(61); }, 0.5,
       "task worker: no cycle for 61 s"},
      {"worker at the limit still counts as cycling", [](metrics::TServiceMetrics& m) { m.workers[2].lastCycleAge.Set(60); },
       0.5, ""},
      {"send worker gone", [](metrics::TServiceMetrics& m) { m.workers[2].lastCycleAge.Set(-1); }, 0.5,
       "send worker: not running"},
      {"database silent", [](metrics::TServiceMetrics& m) { m.dbUp.Set(0); m.dbProbeAge.Set(17); }, 0.5,
       "database: no answer for 17 s"},
      {"database never answered", [](metrics::TServiceMetrics& m) { m.dbUp.Set(0); m.dbProbeAge.Set(-1); }, 0.5,
       "database: no answer yet"},
      {"service thread stuck", [](metrics::TServiceMetrics&) {}, 11, "service thread: no pass for 11 s"},
      {"not sampled yet", [](metrics::TServiceMetrics&) {}, -1, "service: starting"},
      {"a log cannot write", [](metrics::TServiceMetrics& m) { m.logWriteFailing.Set(1); }, 0.5,
       "log folder: cannot write to /home/log (1 log)"},
      {"every log cannot write", [](metrics::TServiceMetrics& m) { m.logWriteFailing.Set(6); }, 0.5,
       "log folder: cannot write to /home/log (6 logs)"},
      {"the database cannot write", [](metrics::TServiceMetrics& m) { m.dbWriteFailing.Set(1); }, 0.5,
       "database folder: cannot write to /home/config"},
      {"lines lost before, writing now", [](metrics::TServiceMetrics& m) { m.logLinesLost.Add(40); }, 0.5, ""},
  };
  for (const auto& c : cases) {
    metrics::TServiceMetrics m;
    MakeHealthy(m);
    c.spoil(m);
    const THealthReport report = CheckHealth(m, c.sampleAge, {}, {.log = "/home/log", .database = "/home/config"});
    const bool expectHealthy = std::string(c.reason).empty();
    EXPECT_EQ(report.healthy, expectHealthy) << c.name << ": " << report.text;
    if (expectHealthy) {
      EXPECT_EQ(report.text.rfind("ok\n", 0), 0u) << c.name;
    } else {
      EXPECT_NE(report.text.find(std::string(c.reason) + "\n"), std::string::npos) << c.name << ": " << report.text;
    }
    EXPECT_NE(report.text.find(m.platformConnected.Value() > 0 ? "platform: connected" : "platform: not connected"),
              std::string::npos)
        << c.name;
  }
}

// Accepted heads may end their lines with a bare newline, and a query string is cut from the path.
// Refused are a path without its slash, a doubled space, a missing version or HTTP/2, a lower-case
// method, a control character and an empty head.
TEST(RequestHead, LinesAsScrapersSendThemAndBrokenOnes) {
  const struct {
    const char* head;
    bool ok;
    const char* method;
    const char* path;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/metrics"},
      {"HEAD /healthz HTTP/1.0\r\n\r\n", true, "HEAD", "/healthz"},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", true, "GET", "/metrics"},
      {"GET /metrics HTTP/1.1\n\n", true, "GET", "/metrics"},
      {"POST /metrics HTTP/1.1\r\n\r\n", true, "POST", "/metrics"},
      {"GET metrics HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", false, "", ""},
      {"GET /metrics\r\n\r\n", false, "", ""},
      {"get /metrics HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto head = ParseRequestHead(c.head);
    // ASSERT, because the fields below can be compared only when parsing went as expected.
    ASSERT_EQ(head.has_value(), c.ok) << c.head;
    if (!head) continue;
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->path, c.path);
  }
}

// The result is the offset just past the blank line, where a body would begin. The request line
// has 14 bytes, so it is 14 + 4 = 18 with CRLF and 14 + 2 = 16 with bare newlines. Without a blank
// line it is npos, and the first blank line wins over later ones.
TEST(RequestHead, EndOfHead) {
  EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string_view::npos);
  EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\n\nbody"), 16u);
  EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\r\n\r\n\n\n"), 18u);
}

// A probe whose answer the test decides, and which can be held like a frozen server (for a minute
// at most: a test that ends early with the freeze still on must not leave the probe's thread, which
// its destructor joins, waiting for good).
struct TFakeDatabase {
  std::mutex lock;
  std::condition_variable changed;
  bool answers = true;
  bool frozen = false;
  int asked = 0;
  int hanging = 0;  // probes inside Ask, held by the freeze
  bool Ask() {
    std::unique_lock guard(lock);
    ++asked;
    ++hanging;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::minutes(1), [this] { return !frozen; });
    --hanging;
    return answers;
  }
  void Set(bool answer, bool freeze) {
    std::lock_guard guard(lock);
    answers = answer;
    frozen = freeze;
    changed.notify_all();
  }
  int Asked() {
    std::lock_guard guard(lock);
    return asked;
  }
  int Hanging() {
    std::lock_guard guard(lock);
    return hanging;
  }
};

TEST(DatabaseProbe, AnswersFailsAndFreezes) {
  TManualClock clock{SystemClock().Now()};
  TFakeDatabase db;
  db.Set(true, true);  // held until the test is ready
  metrics::TServiceMetrics m;
  {
    TDatabaseProbe probe([&db] { return db.Ask(); }, clock,
                         {.interval = std::chrono::seconds(5), .staleAfter = std::chrono::seconds(15)});
    ASSERT_TRUE(test::Eventually([&] { return db.Hanging() == 1; })) << "the probe never asked";
    probe.Publish(m);
    EXPECT_FALSE(probe.Answers()) << "no answer yet";
    EXPECT_EQ(m.dbUp.Value(), 0);
    EXPECT_EQ(m.dbProbeAge.Value(), -1);

    db.Set(true, false);
    ASSERT_TRUE(test::Eventually([&] { return probe.Answers(); })) << "an answer was not seen";
    probe.Publish(m);
    EXPECT_EQ(m.dbUp.Value(), 1);

    // Frozen: the probe under way hangs; the answer grows old past staleAfter.
    db.Set(true, true);
    ASSERT_TRUE(test::Eventually([&] { return db.Hanging() == 1; })) << "no probe hangs on the frozen database";
    const int before = db.Asked();
    clock.Advance(std::chrono::seconds(16));
    EXPECT_FALSE(probe.Answers()) << "a hanging probe must not count as an answer";
    probe.Publish(m);
    EXPECT_EQ(m.dbUp.Value(), 0);
    EXPECT_GE(m.dbProbeAge.Value(), 16);

    // Answering again, but with a failure.
    db.Set(false, false);
    ASSERT_TRUE(test::Eventually([&] { return db.Asked() > before + 2; })) << "the probe stopped asking";
    EXPECT_FALSE(probe.Answers()) << "a failed probe is not an answer";
    db.Set(true, false);
    ASSERT_TRUE(test::Eventually([&] { return probe.Answers(); })) << "recovery was not seen";
  }  // the destructor ends the thread
}

}  // namespace
}  // namespace vantrel
