// The metrics endpoint over real loopback sockets: what each request is answered, and the bounds an
// outside client meets (too many connections, a head too large, a client that never finishes).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  // Atomic so that the callback may read it from another thread while the test writes it. Declared
  // before the endpoint, it is destroyed after it, so the callback never outlives the flag.
  std::atomic<bool> healthy{true};
  std::unique_ptr<TMetricsEndpoint> endpoint;

  // The defaults suit tests with one connection at a time; the cap and time-out tests pass their
  // own bounds.
  void Start(std::size_t maxConnections = 4, std::chrono::milliseconds readTimeOut = 5s) {
    TMetricsEndpointOptions options;
    options.maxConnections = maxConnections;
    options.readTimeOut = readTimeOut;
    options.metricsText = [] { return std::string("# TYPE x counter\nx_total 1\n"); };
    // Reads the flag at each call, so a test can change the answer after Start.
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
  // The counter belongs to the whole process and other tests may have raised it, so only its
  // growth is checked.
  const std::uint64_t before = metrics::ServiceMetrics().endpointBadRequests.Value();
  // The head comes to 23 + 8 + 8000 + 4 = 8035 bytes, and apart from its size it is a valid
  // request.
  const std::string request = "GET /metrics HTTP/1.1\r\nX-Junk: " + std::string(8000, 'a') + "\r\n\r\n";
  TSocket s(endpoint->BoundPort());
  test::WriteWithin(s.Fd(), request, 2s);  // the endpoint stops reading past its bound
  const test::TSocketRead read = test::ReadWithin(s.Fd(), test::kUntilClosed);
  EXPECT_EQ(read.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << read.bytes.substr(0, 200);
  EXPECT_GT(metrics::ServiceMetrics().endpointBadRequests.Value(), before);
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

TEST_F(TEndpointFixture, ConnectionsPastTheCapAreClosedAndTheRestServed) {
  Start(2, 5s);
  const std::uint64_t before = metrics::ServiceMetrics().endpointRefused.Value();
  // Held by pointer so that it can be closed halfway through, while the second keeps its place to
  // the end.
  auto first = std::make_unique<TSocket>(endpoint->BoundPort());
  TSocket second(endpoint->BoundPort());
  // Both held open without a request; once the endpoint has accepted them, a third is closed.
  ASSERT_TRUE(test::Eventually([&] {
    // The kernel completes a connect before the endpoint accepts it, so a refusal shows as a close
    // without any bytes, not as a failed connect. A try that times out is dropped and a new one
    // made.
    TSocket third(endpoint->BoundPort());
    const test::TSocketRead read = test::ReadWithin(third.Fd(), test::kUntilClosed, 1s);
    return read.end != test::TSocketRead::TEnd::TimedOut && read.bytes.empty();
  })) << "a connection past the cap was not closed";
  EXPECT_GT(metrics::ServiceMetrics().endpointRefused.Value(), before);
  // One of the two finishes its request and is served; its place is free again afterwards.
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  test::WriteWithin(first->Fd(), request);
  EXPECT_EQ(test::ReadWithin(first->Fd(), test::kUntilClosed).bytes.rfind("HTTP/1.1 200", 0), 0u);
  first.reset();  // the endpoint holds a connection until its client closes it (or the read time-out)
  // Retried because the endpoint notices the client's close only some time after it happens.
  ASSERT_TRUE(test::Eventually([&] { return Ask(request).bytes.rfind("HTTP/1.1 200", 0) == 0; }))
      << "the freed place was not given to a new connection";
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
