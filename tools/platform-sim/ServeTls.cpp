#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/beast/TlsStream.h"
#include "tools/platform-sim/Serving.h"
#include "tools/platform-sim/ServingParts.h"

namespace platformsim {

namespace asio = boost::asio;

asio::awaitable<void> ServeTls(TState& st, asio::ip::tcp::socket socket, asio::ssl::context& tls) {
  auto stream = std::make_unique<vantrel::TTlsStream>(boost::beast::tcp_stream(std::move(socket)), tls);
  boost::system::error_code ec;
  co_await stream->AsyncHandshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a client that refuses the server (unknown CA, old protocol)
  co_await ServeHttp(st, TAnyStream(std::move(stream)), false);
}

}  // namespace platformsim
