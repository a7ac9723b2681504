// The WebSocket client against platform-sim over real TLS on loopback, with a test CA made by
// scripts/test-ca. Heartbeat and watchdog periods are shortened so the test runs in seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/platform/WebSocketClient.h"
#include "tests/platform/PlatformSimProcess.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::Contains;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
    TLogOptions options;
    options.folder = fDir / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
  }
  std::unique_ptr<TPlatformSim> Sim(const std::string& certName, std::vector<std::string> extra = {}) {
    const std::string& ca = TestCaDir();
    std::vector<std::string> args = {"--cert", ca + "/" + certName + ".pem", "--key", ca + "/" + certName + ".key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<TPlatformSim>(args);
  }
  std::unique_ptr<TWebSocket> Client(const TPlatformSim& sim, const std::string& host = "127.0.0.1",
                                     bool verify = true) {
    TWebSocket::TOptions o;
    o.url = "wss://" + host + ":" + std::to_string(sim.Port()) + "/ws";
    o.platSN = "P1001";
    o.tls = {TestCaDir() + "/ca.pem", verify};
    o.heartbeat = std::chrono::milliseconds(300);
    o.watchdog = std::chrono::milliseconds(500);
    o.onMessage = [this](const std::string& text) {
      std::lock_guard lock(fLock);
      fMessages.push_back(text);
    };
    return std::make_unique<TWebSocket>(std::move(o));
  }
  std::vector<std::string> WsLog() {
    fLogs->FlushAll();
    return ReadLogTexts(fDir / "log" / "WS.log");
  }
  static std::size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
  }
  // Whether a line of WS.log after the first `from` lines starts with `prefix`.
  bool AnyStartsWith(const std::string& prefix, std::size_t from = 0) {
    const auto lines = WsLog();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  TTempDir fDir;
  std::unique_ptr<TServiceLogs> fLogs;
  std::mutex fLock;
  std::vector<std::string> fMessages;
};

const std::string kAnnouncement = R"({"action":"10002","preposeCode":"P1001"})";
const std::string kHeartbeat = R"({"action":"10003","preposeCode":"P1001"})";

TEST_F(WebSocketTest, AnnouncesBeatsReconnectsAndAnnouncesAgain) {
  auto sim = Sim("server", {"--tls-max", "1.2"});
  auto ws = Client(*sim);
  ws->Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kAnnouncement) == 1; }));
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kHeartbeat) >= 1; }));
  EXPECT_TRUE(ws->Connected());
  EXPECT_GT(ws->LastSendTime(), 0.0);
  // The platform's answer to the announcement reaches the intake.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(fLock);
    return !fMessages.empty();
  }));

  sim->Control("/drop");
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kAnnouncement) == 2; }));
  const auto lines = WsLog();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[Connection Closed Gracefully]") != l.npos; }));
  EXPECT_THAT(lines, Contains("WS-看门狗运行"));
  EXPECT_THAT(lines, Contains("WS-自动心跳运行"));
  EXPECT_FALSE(AnyStartsWith("WS连接-无法使用TLS_1.2")) << "TLS 1.2 draws no warning";

  // A command pushed by the platform reaches the intake; a reply goes out.
  sim->Control("/send", R"({"action":"A1","data":{}})");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(fLock);
    return std::find(fMessages.begin(), fMessages.end(), R"({"action":"A1","data":{}})") != fMessages.end();
  }));
  EXPECT_TRUE(ws->WS_WriteData(R"({"action":"12345678901234567890","code":200})"));
  EXPECT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), R"({"action":"12345678901234567890","code":200})") == 1; }));

  // After Stop nothing more is sent and the link is down.
  ws->Stop();
  ASSERT_TRUE(Eventually([&] { return !ws->Connected(); }));
  EXPECT_FALSE(ws->WS_WriteData("late"));
  EXPECT_THAT(WsLog(), Contains("WS_WriteData 发送 Fail - fWSConnected 为False msg:late"));
}

TEST_F(WebSocketTest, Tls13DrawsTheWarningOncePerConnectAndIsUsed) {
  auto sim = Sim("server", {"--tls-min", "1.3", "--tls-max", "1.3"});
  auto ws = Client(*sim);
  ws->Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kAnnouncement) == 1; }));
  EXPECT_EQ(CountOf(WsLog(), "WS连接-无法使用TLS_1.2进行连接,服务器要求使用[772]"), 1u);
}

TEST_F(WebSocketTest, UntrustedServersAreRefused) {
  struct TCase {
    const char* name;
    const char* cert;
    std::vector<std::string> extra;
    const char* host;
  };
  const TCase cases[] = {{"unknown CA", "rogue", {}, "127.0.0.1"},
                         {"certificate for another host", "other", {}, "127.0.0.1"},
                         {"TLS 1.1 and older only", "server", {"--tls-min", "1.0", "--tls-max", "1.1"}, "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = WsLog().size();
    auto sim = Sim(c.cert, c.extra);
    auto ws = Client(*sim, c.host);
    ws->Start();
    ASSERT_TRUE(Eventually([&] { return AnyStartsWith("WSError - Err", before); })) << ::testing::PrintToString(WsLog());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a watchdog attempt more
    EXPECT_TRUE(sim->WsReceived().empty());
    EXPECT_FALSE(ws->Connected());
  }
  const auto lines = WsLog();
  for (const char* reason : {"certificate verify failed (unable to get local issuer certificate)",
                             "certificate verify failed (IP address mismatch)", "protocol version"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(reason) != l.npos; }))
        << reason;
  }
}

TEST_F(WebSocketTest, VerificationOffConnectsWithAWarning) {
  auto sim = Sim("rogue");
  auto ws = Client(*sim, "127.0.0.1", false);
  ws->Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kAnnouncement) == 1; }));
  EXPECT_TRUE(AnyStartsWith("WS连接-未校验服务器证书([TLS] Verify=0)"));
}

TEST_F(WebSocketTest, PlainWebSocketAndAStopThatReturnsAtOnce) {
  TPlatformSim sim;
  TWebSocket::TOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(sim.Port()) + "/ws";
  o.platSN = "1001";
  TWebSocket ws(std::move(o));
  EXPECT_FALSE(ws.WS_WriteData("before start"));
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"10002","preposeCode":"1001"})") == 1; }))
      ;
  ws.Stop();
  ws.Start();  // restarted at once
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"10002","preposeCode":"1001"})") == 2; }));
}

}  // namespace
}  // namespace vantrel::test
