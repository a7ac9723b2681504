#include "service/platform/ProxyTunnel.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "service/platform/ConnectExchange.h"

namespace vantrel {

namespace asio = boost::asio;

// Named (not anonymous) namespace and types: they live in the coroutine's frame, whose type has
// external linkage.
namespace proxytunnel {

// The deadline of one exchange: when it passes first, the socket is closed, which ends the read
// or write waiting on it. Shared with the timer's handler, which may run after the exchange.
struct TDeadline {
  bool over = false;
  bool passed = false;
};

// Every way out of the exchange ends the deadline, so that its handler leaves the socket alone.
struct TDeadlineEnd {
  std::shared_ptr<TDeadline> deadline;
  asio::steady_timer& timer;
  ~TDeadlineEnd() {
    deadline->over = true;
    timer.cancel();
  }
};

// The failure of a read or write of the exchange, as the one line the caller logs.
[[noreturn]] void Fail(const boost::system::error_code& ec, const char* doing, const TDeadline& deadline,
                       const TProxy& proxy, const std::string& target, std::chrono::milliseconds timeout) {
  if (deadline.passed) {
    throw std::runtime_error(fmt::format("proxy {} did not answer the tunnel request to {} within {} ms", proxy.Text(),
                                         target, timeout.count()));
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) throw boost::system::system_error(ec);
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    throw std::runtime_error(
        fmt::format("proxy {} closed the connection before answering the tunnel request to {}", proxy.Text(), target));
  }
  throw std::runtime_error(fmt::format("proxy {}: {} failed: {}", proxy.Text(), doing, ec.message()));
}

}  // namespace proxytunnel

asio::awaitable<void> OpenProxyTunnel(asio::ip::tcp::socket& socket, const TProxy& proxy, const std::string& host,
                                      const std::string& port, std::chrono::milliseconds timeout) {
  using proxytunnel::Fail;
  const std::string target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                   : fmt::format("{}:{}", host, port);
  const auto request = ConnectRequest(host, port, proxy);
  if (!request) throw std::runtime_error(fmt::format("cannot ask proxy {} for a tunnel to {}", proxy.Text(), target));

  auto deadline = std::make_shared<proxytunnel::TDeadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  timer.async_wait([deadline, &socket](const boost::system::error_code& ec) {
    if (ec || deadline->over) return;
    deadline->passed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  const proxytunnel::TDeadlineEnd end{deadline, timer};

  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(*request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || deadline->passed) Fail(ec, "sending the tunnel request", *deadline, proxy, target, timeout);

  std::string received;
  char buffer[1024];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, kMaxProxyAnswerBytes - received.size());
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer, room), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline->passed) Fail(ec, "reading the answer", *deadline, proxy, target, timeout);
    received.append(buffer, n);
    const TProxyAnswer answer = ParseProxyAnswer(received);
    if (answer.state == TProxyAnswer::TState::malformed) {
      throw std::runtime_error(fmt::format("proxy {} to {}: {}", proxy.Text(), target, answer.error));
    }
    if (answer.state == TProxyAnswer::TState::incomplete) continue;
    if (answer.status == 407) {
      throw std::runtime_error(fmt::format("proxy {} refused the tunnel to {}: {} {} ({})", proxy.Text(), target,
                                           answer.status, answer.reason,
                                           proxy.HasCredentials() ? "its credentials were refused"
                                                                  : "it asks for credentials"));
    }
    if (answer.status < 200 || answer.status > 299) {
      throw std::runtime_error(fmt::format("proxy {} refused the tunnel to {}: {} {}", proxy.Text(), target,
                                           answer.status, answer.reason));
    }
    if (received.size() > answer.headSize) {
      // The platform speaks only after the client: bytes ahead of it are the proxy's, not the tunnel's.
      throw std::runtime_error(fmt::format("proxy {} sent {} bytes after its answer to the tunnel request to {}",
                                           proxy.Text(), received.size() - answer.headSize, target));
    }
    co_return;
  }
}

}  // namespace vantrel
