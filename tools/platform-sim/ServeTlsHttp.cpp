#include "tools/platform-sim/ServingImpl.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace platformsim {

awaitable<void> ServeTls(TState& st, asio::ip::tcp::socket socket, asio::ssl::context& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;  // a client that refuses the server (unknown CA, old protocol)
  co_await ServeHttp(st, std::move(stream), false);
}

}  // namespace platformsim
