// The CONNECT exchange against fake proxies on loopback: one that opens the tunnel, and ones that
// refuse, ask for credentials, close, never answer, answer too much or something else. Each
// failure ends within the exchange's time-out, and the test bounds every wait of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/platform/ProxyTunnel.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

namespace asio = boost::asio;

// A fake proxy for one connection: it reads the request's head (within 15 s and 64 KiB), then
// sends `answer` in pieces of `piece` bytes; with `echo` it then sends back what the client writes
// next (5 bytes) with "+" before it; it closes at once when `answer` is empty and `hold` is not
// set, else keeps the connection open until the test ends it. Its thread is joined by the
// destructor, which first ends the connection.
class TFakeProxy {
 public:
  struct TScript {
    std::string answer;
    std::size_t piece = 0;  // 0: all at once
    bool hold = false;
    bool echo = false;
  };
  explicit TFakeProxy(TScript script) : fScript(std::move(script)) {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fListen, 1) != 0 || ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    fPort = ntohs(address.sin_port);
    if (::pipe(fStop) != 0) throw std::runtime_error("pipe failed");
    fThread = std::thread([this] { Serve(); });
  }
  ~TFakeProxy() {
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(fStop[1], &c, 1);
    fThread.join();
    ::close(fListen);
    ::close(fStop[0]);
    ::close(fStop[1]);
  }
  int Port() const { return fPort; }
  std::string Request() {
    std::lock_guard lock(fLock);
    return fRequest;
  }

 private:
  // Waits for `fd` to be readable, or for the test's end; false then, or after 15 s.
  bool Readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fStop[0], POLLIN, 0}};
    return ::poll(fds, 2, 15000) > 0 && (fds[1].revents & POLLIN) == 0;
  }
  void Serve() {
    if (!Readable(fListen)) return;
    const int c = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && Readable(c)) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(fLock);
      fRequest = request;
    }
    const std::size_t piece = fScript.piece == 0 ? fScript.answer.size() : fScript.piece;
    for (std::size_t at = 0; at < fScript.answer.size(); at += piece) {
      ::send(c, fScript.answer.data() + at, std::min(piece, fScript.answer.size() - at), MSG_NOSIGNAL);
      if (fScript.piece != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fScript.echo && Readable(c)) {
      const TSocketRead got = ReadWithin(c, 5, std::chrono::seconds(15));
      const std::string back = "+" + got.bytes;
      ::send(c, back.data(), back.size(), MSG_NOSIGNAL);
    }
    if (fScript.hold || fScript.echo) Readable(fStop[0]);  // until the test ends
    ::close(c);
  }

  const TScript fScript;
  int fListen = -1;
  int fPort = 0;
  int fStop[2] = {-1, -1};
  std::mutex fLock;
  std::string fRequest;
  std::thread fThread;
};

struct TOutcome {
  bool ended = false;    // the exchange ended (with success or an error)
  std::string error;     // empty: the tunnel opened
  std::string echoed;    // what came back through the tunnel after "hello"
};

// Connects to the fake proxy and asks it for a tunnel to 127.0.0.1:9443, with `timeout`; with
// `through`, then sends "hello" through the tunnel and reads 6 bytes back. The io_context runs for
// 10 s at most: an exchange that has not ended by then fails the test.
TOutcome Exchange(int port, const TProxy& proxy, std::chrono::milliseconds timeout, bool through = false) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  TOutcome outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                      asio::use_awaitable);
        co_await OpenProxyTunnel(socket, proxy, "127.0.0.1", "9443", timeout);
        if (through) {
          co_await asio::async_write(socket, asio::buffer(std::string("hello")), asio::use_awaitable);
          std::string back(6, '\0');
          co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
          outcome.echoed = back;
        }
      },
      [&](std::exception_ptr e) {
        outcome.ended = true;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& failure) {
          outcome.error = failure.what();
        }
      });
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

TProxy ProxyAt(int port, std::string user = {}, std::string password = {}) {
  return {"127.0.0.1", std::to_string(port), std::move(user), std::move(password)};
}

TEST(ProxyTunnelTest, AnOpenTunnelCarriesTheBytesAfterTheAnswerUntouched) {
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(piece == 0 ? "answer in one piece" : "answer byte by byte");
    TFakeProxy fake({"HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n", piece, false, true});
    const TOutcome outcome = Exchange(fake.Port(), ProxyAt(fake.Port()), std::chrono::seconds(5), true);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.echoed, "+hello");
    EXPECT_EQ(fake.Request(), "CONNECT 127.0.0.1:9443 HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n");
  }
  TFakeProxy fake({"HTTP/1.1 200 OK\r\n\r\n", 0, false, true});
  const TOutcome outcome = Exchange(fake.Port(), ProxyAt(fake.Port(), "op", "p@ss"), std::chrono::seconds(5), true);
  EXPECT_EQ(outcome.error, "");
  EXPECT_THAT(fake.Request(), ::testing::HasSubstr("\r\nProxy-Authorization: Basic b3A6cEBzcw==\r\n"));
}

TEST(ProxyTunnelTest, EveryFailureEndsWithinItsDeadlineWithOneLineNamingTheProxy) {
  struct TCase {
    const char* name;
    TFakeProxy::TScript script;
    const char* error;  // after "proxy http://***@127.0.0.1:PORT "
  };
  const TCase cases[] = {
      {"refused", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, "refused the tunnel to 127.0.0.1:9443: 403 Forbidden"},
      {"credentials refused",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
       "refused the tunnel to 127.0.0.1:9443: 407 Proxy Authentication Required (its credentials were refused)"},
      {"closes without answering", {""}, "closed the connection before answering the tunnel request to 127.0.0.1:9443"},
      {"never answers", {"", 0, true}, "did not answer the tunnel request to 127.0.0.1:9443 within 300 ms"},
      {"half an answer, then nothing", {"HTTP/1.1 200 OK\r\n", 0, true},
       "did not answer the tunnel request to 127.0.0.1:9443 within 300 ms"},
      {"an endless head", {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), 0, true},
       "to 127.0.0.1:9443: the proxy's answer head is longer than 8192 bytes"},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n", 0, true}, "to 127.0.0.1:9443: the proxy's answer is not HTTP"},
      {"bytes after the answer", {"HTTP/1.1 200 OK\r\n\r\nsurprise", 0, true},
       "sent 8 bytes after its answer to the tunnel request to 127.0.0.1:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeProxy fake(c.script);
    const TOutcome outcome = Exchange(fake.Port(), ProxyAt(fake.Port(), "op", "s3cr3t"), std::chrono::milliseconds(300));
    ASSERT_TRUE(outcome.ended) << "still waiting after 10 s";
    EXPECT_EQ(outcome.error, "proxy http://***@127.0.0.1:" + std::to_string(fake.Port()) + " " + c.error);
    EXPECT_THAT(outcome.error, ::testing::Not(::testing::HasSubstr("s3cr3t")));
  }
  // Without credentials, a 407 says that it asks for them.
  TFakeProxy fake({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  EXPECT_THAT(Exchange(fake.Port(), ProxyAt(fake.Port()), std::chrono::seconds(5)).error,
              ::testing::EndsWith("407 Proxy Authentication Required (it asks for credentials)"));
}

}  // namespace
}  // namespace vantrel::test
