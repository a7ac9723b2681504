// The WebSocket client against platform-sim on loopback: over real TLS with a test CA made by
// scripts/test-ca, and plain. Heartbeat and watchdog periods are shortened so the test runs in
// seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/platform/CommandIntake.h"
#include "service/outbound/SendQueue.h"
#include "service/platform/WebSocketClient.h"
#include "service/workers/SendWorker.h"
#include "tests/platform/PlatformSimProcess.h"
#include "tests/platform/WorkerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::Contains;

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
    return std::make_unique<TWebSocket>(std::move(o), SystemClock());
  }
  // A plain ws:// client of `port` that records the texts it gets.
  TWebSocket::TOptions PlainOptions(int port) {
    TWebSocket::TOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    o.platSN = "P1001";
    o.heartbeat = std::chrono::milliseconds(60000);
    o.watchdog = std::chrono::milliseconds(300);
    o.onMessage = [this](const std::string& text) {
      std::lock_guard lock(fLock);
      fMessages.push_back(text);
    };
    return o;
  }
  // platform-sim answers each announcement: waits for that answer and forgets it.
  void ForgetTheAnnouncementsAnswer() {
    ASSERT_TRUE(Eventually([&] { return !Messages().empty(); }));
    std::lock_guard lock(fLock);
    fMessages.clear();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(fLock);
    return fMessages;
  }
  std::vector<std::string> SysLog() {
    fLogs->FlushAll();
    return ReadLogTexts(fDir / "log" / "SYS.log");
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
  // A cut without a closing handshake (the platform's sending side ended, no TLS close_notify) is
  // a lost link too, made again by the watchdog.
  sim->Control("/cut");
  ASSERT_TRUE(Eventually([&] { return CountOf(sim->WsReceived(), kAnnouncement) == 3; }));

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
  TWebSocket ws(std::move(o), SystemClock());
  EXPECT_FALSE(ws.WS_WriteData("before start"));
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"10002","preposeCode":"1001"})") == 1; }))
      ;
  ws.Stop();
  ws.Start();  // restarted at once
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"10002","preposeCode":"1001"})") == 2; }));
}

// A reply that waited while the link was down leaves as soon as the link is up, after the
// announcement: the client tells the send worker (which sleeps on a clock that never moves, so no
// timed step can be what wrote it), and does so at every connection.
TEST_F(WebSocketTest, TheLinkComingUpWakesTheSendWorkerAfterTheAnnouncement) {
  TPlatformSim sim;
  TFrozenClock clock;
  TWSSendQueue queue(clock);
  std::atomic<int> connects{0};
  TWebSocket::TOptions o = PlainOptions(sim.Port());
  o.onConnected = [&] {
    ++connects;
    queue.NotifyQueued();
  };
  TWebSocket ws(std::move(o), SystemClock());
  TWSCommThread worker(queue,
                       TWSLink{.connected = [&ws] { return ws.Connected(); },
                               .post = [&ws](std::function<void()> job) { ws.Post(std::move(job)); },
                               .writeAsync = [&ws](std::vector<std::string> texts, std::function<void(std::size_t)> done) {
                                 ws.WriteAsync(std::move(texts), std::move(done));
                               }},
                       false, clock);
  ASSERT_TRUE(Eventually([&] { return worker.LoopCount() == 1; })) << "the first step, with the link down";
  queue.WriteWSQueue(R"({"action":"W200","code":200})");
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"W200","code":200})") == 1; }));
  const auto received = sim.WsReceived();
  EXPECT_EQ(received.front(), kAnnouncement) << "the announcement goes first";
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(worker.LoopCount(), 1u) << "no timed step";
  ws.Stop();
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return connects.load() == 2; })) << "told again at the next connection";
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// A Stop while the server's name is still being resolved ends the attempt at once (the resolution
// is abandoned, not waited for), and a Start afterwards connects.
TEST_F(WebSocketTest, StopDuringNameResolutionEndsItAndStartConnectsAgain) {
  TPlatformSim sim;
  std::promise<void> resolving;
  std::atomic<int> resolutions{0};
  TWebSocket::TOptions o = PlainOptions(sim.Port());
  o.timeout = std::chrono::minutes(2);  // so only the Stop can end the attempt within the test's wait
  o.resolveDelay = [&](const std::string&) {
    if (resolutions.fetch_add(1) == 0) {
      resolving.set_value();
      return std::chrono::milliseconds(std::chrono::minutes(10));  // a name server that hangs
    }
    return std::chrono::milliseconds::zero();
  };
  TWebSocket ws(std::move(o), SystemClock());
  ws.Start();
  ASSERT_EQ(resolving.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  const std::size_t before = WsLog().size();
  ws.Stop();
  ASSERT_TRUE(Eventually([&] { return AnyStartsWith("WSError - Err", before); })) << "the attempt did not end";
  EXPECT_FALSE(ws.Connected());
  EXPECT_TRUE(sim.WsReceived().empty());

  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 1; }));
  EXPECT_TRUE(ws.Connected());
  EXPECT_EQ(resolutions.load(), 2);
}

// A text the client reports written is on its way: when the platform cuts the link while texts are
// being written (its sending side ended, reading on), every text reported written arrives, and the
// ones written after the client saw the cut are reported as not written.
TEST_F(WebSocketTest, EveryTextReportedWrittenBeforeACutArrives) {
  TPlatformSim sim;
  TWebSocket ws(PlainOptions(sim.Port()), SystemClock());
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 1; }));
  std::vector<std::string> written;
  std::size_t refused = 0;
  std::atomic<bool> cut{false};
  // Stopped and joined however the test ends (an assertion below returns early).
  std::jthread writer([&](std::stop_token stop) {
    // Bounded: 4,000 texts, one every 0.2 ms at most; it goes on for a while after the cut.
    for (int i = 0; i < 4000 && !stop.stop_requested() && (!cut || refused < 200); ++i) {
      std::string text = R"({"action":"W)" + std::to_string(i) + R"(","code":200})";
      if (ws.WS_WriteData(text)) {
        written.push_back(std::move(text));
      } else {
        ++refused;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), R"({"action":"W100","code":200})") == 1; }));
  // (With "/drop", the closing handshake, some of the texts reported written are discarded by the
  // platform's side of the handshake: 38 of 177 in one try.)
  sim.Control("/cut");
  cut = true;
  writer.join();
  ASSERT_GT(refused, 0u) << "the client never saw the cut";
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 2; })) << "connected again";
  const auto received = sim.WsReceived();
  const std::set<std::string> arrived(received.begin(), received.end());
  std::size_t lost = 0;
  for (const std::string& t : written) lost += arrived.count(t) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << written.size() << " texts reported written";
}

// The client reads messages up to the size the intake accepts. A longer one is not delivered: the
// read fails, the connection is closed (code 1009, a line in WS.log) and made again by the
// watchdog, and what comes on the new connection is delivered.
TEST_F(WebSocketTest, MessagesOverTheIntakeLimitCloseTheConnectionWhichIsMadeAgain) {
  TPlatformSim sim;
  TWebSocket ws(PlainOptions(sim.Port()), SystemClock());
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 1; }));
  ForgetTheAnnouncementsAnswer();
  sim.Control("/send-filled", R"({"fill":"a","count":)" + std::to_string(TCommandIntake::kMaxMessage) + "}");
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 1; }));
  EXPECT_EQ(Messages()[0].size(), TCommandIntake::kMaxMessage) << "a message of exactly the limit is delivered";
  sim.Control("/send-filled", R"({"fill":"b","count":)" + std::to_string(TCommandIntake::kMaxMessage + 1) + "}");
  EXPECT_TRUE(Eventually([&] { return AnyStartsWith("WSError - Err 127.0.0.1:" + std::to_string(sim.Port()) + " ["); }))
      << ::testing::PrintToString(WsLog());
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 2; })) << "connected again";
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 2; })) << "the answer to the second announcement";
  sim.Control("/send", "again");
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 3; }));
  EXPECT_EQ(Messages()[2], "again") << "the longer message was never delivered";
}

// A handler that throws something other than a standard exception is logged; the connection and
// the client's thread go on, and the next message is delivered.
TEST_F(WebSocketTest, AThrowingHandlerIsLoggedAndTheConnectionGoesOn) {
  TPlatformSim sim;
  TWebSocket::TOptions o = PlainOptions(sim.Port());
  o.onMessage = [this](const std::string& text) {
    if (text == "boom") throw 42;
    std::lock_guard lock(fLock);
    fMessages.push_back(text);
  };
  TWebSocket ws(std::move(o), SystemClock());
  ws.Start();
  ASSERT_TRUE(Eventually([&] { return CountOf(sim.WsReceived(), kAnnouncement) == 1; }));
  ForgetTheAnnouncementsAnswer();
  sim.Control("/send", "boom");
  sim.Control("/send", "after");
  ASSERT_TRUE(Eventually([&] { return !Messages().empty(); }));
  EXPECT_EQ(Messages(), std::vector<std::string>{"after"});
  EXPECT_EQ(CountOf(sim.WsReceived(), kAnnouncement), 1u) << "the connection was not made again";
  EXPECT_TRUE(ws.Connected());
  EXPECT_THAT(SysLog(), Contains("TWebSocket.WSMessage Err - unknown exception"));
  EXPECT_TRUE(ws.WS_WriteData("still writable"));
}

}  // namespace
}  // namespace vantrel::test
