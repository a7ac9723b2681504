// The metrics endpoint over real loopback sockets: what each request is answered, and the bounds an
// outside client meets (too many connections, a head too large, a client that never finishes).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/core/ServiceMetrics.h"
#include "service/metrics/HealthCheck.h"
#include "service/metrics/MetricsEndpoint.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Starts the metrics endpoint inside the test and talks to it through plain loopback client
// sockets. The fixture's Start builds the endpoint with canned callbacks and must run before
// anything asks for its bound port. Ask then makes one connection per request and reads until the
// endpoint closes it. Tests that hold a connection open or leave a request unfinished use the
// socket class directly, and its destructor closes the descriptor. The fixture's health flag is
// read by the endpoint's callback and flipped by the test.
class TSocket {
 public:
  // A constructor cannot use gtest's ASSERT macros, so a failed connect is only remembered, for
  // the caller to check through Connected().
  explicit TSocket(std::uint16_t port) : fFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go out in network byte order: port 8080, 0x1F90, is stored as the bytes 1F
    // 90.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fConnected = ::connect(fFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~TSocket() { ::close(fFd); }
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // socket.
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd() const { return fFd; }
  bool Connected() const { return fConnected; }

 private:
  int fFd;
  bool fConnected = false;
};

struct TEndpointFixture : ::testing::Test {
  std::atomic<bool> healthy{true};
  metrics::TServiceMetrics counts;  // what the endpoint counts
  std::unique_ptr<TMetricsEndpoint> endpoint;

  void Start(std::size_t maxConnections = 4, std::chrono::milliseconds readTimeOut = 5s) {
    TMetricsEndpointOptions options;
    options.maxConnections = maxConnections;
    options.readTimeOut = readTimeOut;
    options.metrics = &counts;
    options.metricsText = [] { return std::string("# TYPE x counter\nx_total 1\n"); };
    options.health = [this] {
      return healthy ? THealthReport{true, "ok\nplatform: connected\n"}
                     : THealthReport{false, "database: no answer for 20 s\nplatform: not connected\n"};
    };
    endpoint = std::make_unique<TMetricsEndpoint>(std::move(options));
    ASSERT_TRUE(endpoint->Start());
    ASSERT_NE(endpoint->BoundPort(), 0);
  }

  test::TSocketRead Ask(const std::string& request) {
    TSocket s(endpoint->BoundPort());
    EXPECT_TRUE(s.Connected());
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(test::WriteWithin(s.Fd(), request), request.size());
    return test::ReadWithin(s.Fd(), test::kUntilClosed);
  }
};

TEST_F(TEndpointFixture, AnswersEachRequest) {
  Start();
  const struct {
    const char* request;
    const char* statusLine;
    const char* inBody;  // empty: no body expected
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n", "x_total 1\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "ok\nplatform: connected\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
  };
  for (const auto& c : cases) {
    const test::TSocketRead read = Ask(c.request);
    // The read goes on until the connection ends, so this also checks that the endpoint closes
    // after its answer.
    EXPECT_EQ(read.end, test::TSocketRead::TEnd::Closed) << c.request;
    // rfind with position 0 matches only at the start, which makes it a prefix test.
    EXPECT_EQ(read.bytes.rfind(c.statusLine, 0), 0u) << c.request << " -> " << read.bytes;
    const std::size_t bodyAt = read.bytes.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << read.bytes;
    // Skips the four bytes of the blank line that ends the head.
    const std::string body = read.bytes.substr(bodyAt + 4);
    if (*c.inBody != '\0') {
      EXPECT_NE(body.find(c.inBody), std::string::npos) << c.request << " -> " << read.bytes;
      // The announced length must equal the bytes received: the canned metrics text has 17 + 10
      // bytes, so "Content-Length: 27".
      EXPECT_NE(read.bytes.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos) << read.bytes;
    }
    // HEAD gets the same status as GET, but no body may follow.
    if (std::string(c.request).rfind("HEAD", 0) == 0) {
      EXPECT_TRUE(body.empty()) << body;
    }
  }
  const test::TSocketRead metrics = Ask("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(metrics.bytes.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.bytes;
}

TEST_F(TEndpointFixture, UnhealthyIs503WithTheReason) {
  Start();
  healthy = false;
  const test::TSocketRead read = Ask("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read.bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << read.bytes;
  EXPECT_NE(read.bytes.find("database: no answer for 20 s\n"), std::string::npos) << read.bytes;
}

TEST_F(TEndpointFixture, HeadPastItsBoundIs431) {
  Start();
  const std::uint64_t before = counts.endpointBadRequests.Value();
  const std::string request = "GET /metrics HTTP/1.1\r\nX-Junk: " + std::string(8000, 'a') + "\r\n\r\n";
  TSocket s(endpoint->BoundPort());
  test::WriteWithin(s.Fd(), request, 2s);  // the endpoint stops reading past its bound
  const test::TSocketRead read = test::ReadWithin(s.Fd(), test::kUntilClosed);
  EXPECT_EQ(read.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << read.bytes.substr(0, 200);
  EXPECT_GT(counts.endpointBadRequests.Value(), before);
}

TEST_F(TEndpointFixture, SilentClientIsClosedAtTheReadTimeOut) {
  Start(4, 300ms);
  TSocket s(endpoint->BoundPort());
  test::WriteWithin(s.Fd(), "GET /metrics HTTP/1.1\r\n");  // never finishes its head
  const test::TSocketRead read = test::ReadWithin(s.Fd(), test::kUntilClosed, 10s);
  // The 10 s limit is far above the endpoint's 300 ms, so reaching it means the endpoint never let
  // go. Any other end of the connection passes.
  EXPECT_NE(read.end, test::TSocketRead::TEnd::TimedOut) << "the endpoint kept a silent client";
  EXPECT_TRUE(read.bytes.empty()) << read.bytes;
}

// The deadline runs from the connection's start: a client that sends a byte now and then, each well
// within the deadline, is still closed at it.
TEST_F(TEndpointFixture, ATricklingClientIsClosedAtTheDeadlineFromItsStart) {
  Start(4, 400ms);
  TSocket s(endpoint->BoundPort());
  const std::string request = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {  // at most 200 × 50 ms
    test::WriteWithin(s.Fd(), request.substr(i, 1), 1s);
    const test::TSocketRead read = test::ReadWithin(s.Fd(), test::kUntilClosed, 50ms);
    closed = read.end == test::TSocketRead::TEnd::Closed || read.end == test::TSocketRead::TEnd::Reset;
    ASSERT_TRUE(read.bytes.empty()) << read.bytes;
  }
  EXPECT_TRUE(closed) << "a client sending a byte every 50 ms was kept past the 400 ms deadline";
}

// Connections that trickle fill every place: each new one takes the place of the oldest still sending
// its request, so a probe is answered within its own deadline, long before the tricklers' runs out.
TEST_F(TEndpointFixture, AProbeIsAnsweredWhileTricklersFillEveryPlace) {
  constexpr std::size_t kPlaces = 16;
  Start(kPlaces, 30s);
  const std::uint64_t before = counts.endpointRefused.Value();
  std::vector<std::unique_ptr<TSocket>> tricklers;
  for (std::size_t i = 0; i <= kPlaces; ++i) {
    tricklers.push_back(std::make_unique<TSocket>(endpoint->BoundPort()));
    ASSERT_TRUE(tricklers.back()->Connected());
    ASSERT_EQ(test::WriteWithin(tricklers.back()->Fd(), "G"), 1u);
  }
  // The one past the places took the first one's: the table was full of tricklers.
  const test::TSocketRead first = test::ReadWithin(tricklers[0]->Fd(), test::kUntilClosed, 5s);
  ASSERT_NE(first.end, test::TSocketRead::TEnd::TimedOut) << "the oldest trickler kept its place";
  EXPECT_TRUE(first.bytes.empty()) << first.bytes;
  for (std::size_t i = 1; i <= kPlaces; ++i) test::WriteWithin(tricklers[i]->Fd(), "E");  // still trickling

  TSocket probe(endpoint->BoundPort());
  const std::string request = "GET /healthz HTTP/1.1\r\n\r\n";
  ASSERT_EQ(test::WriteWithin(probe.Fd(), request, 2s), request.size());
  const test::TSocketRead answer = test::ReadWithin(probe.Fd(), test::kUntilClosed, 2s);
  EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.end << " " << answer.bytes;
  // Its place was the second trickler's; the others still hold theirs.
  const test::TSocketRead second = test::ReadWithin(tricklers[1]->Fd(), test::kUntilClosed, 5s);
  EXPECT_NE(second.end, test::TSocketRead::TEnd::TimedOut) << "the second trickler kept its place";
  EXPECT_EQ(test::ReadWithin(tricklers[kPlaces]->Fd(), test::kUntilClosed, 100ms).end,
            test::TSocketRead::TEnd::TimedOut);
  EXPECT_GE(counts.endpointRefused.Value(), before + 2);
}

// A client that has its answer and has not closed yet keeps its place while one still sends its
// request: the one sending is dropped first.
TEST_F(TEndpointFixture, AnAnsweredClientKeepsItsPlaceBeforeOneStillSending) {
  Start(2, 30s);
  TSocket answered(endpoint->BoundPort());
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  ASSERT_EQ(test::WriteWithin(answered.Fd(), request), request.size());
  // The whole answer, up to the endpoint's end of sending; the client keeps its own side open.
  const test::TSocketRead head = test::ReadWithin(answered.Fd(), test::kUntilClosed, 1s);
  ASSERT_EQ(head.bytes.rfind("HTTP/1.1 200", 0), 0u) << head.bytes;
  TSocket sending(endpoint->BoundPort());
  test::WriteWithin(sending.Fd(), "GET /met");
  ASSERT_TRUE(test::Eventually([&] {
    // Each newcomer takes a place; the one still sending goes first, then the newcomers themselves.
    TSocket newcomer(endpoint->BoundPort());
    test::WriteWithin(newcomer.Fd(), "G");
    return test::ReadWithin(sending.Fd(), test::kUntilClosed, 50ms).end != test::TSocketRead::TEnd::TimedOut;
  })) << "the connection still sending its request kept its place";
  // The answered one is still read by the endpoint: what its client sends now is taken, where a
  // closed socket would answer it with a reset.
  ASSERT_EQ(test::WriteWithin(answered.Fd(), "x"), 1u);
  std::this_thread::sleep_for(100ms);  // for a reset to come back, if the socket was closed
  EXPECT_EQ(test::ReadWithin(answered.Fd(), test::kUntilClosed, 1s).end, test::TSocketRead::TEnd::Closed)
      << "the answered client lost its place before the one still sending";
}

TEST(MetricsEndpoint, AnAddressThatCannotBeBoundFails) {
  TMetricsEndpointOptions options;
  // Binding to an address the machine does not own fails, whatever the port.
  options.address = "192.0.2.1";  // TEST-NET-1: no interface of this machine has it
  TMetricsEndpoint endpoint(std::move(options));
  EXPECT_FALSE(endpoint.Start());
  EXPECT_EQ(endpoint.BoundPort(), 0);
}

}  // namespace
}  // namespace vantrel
