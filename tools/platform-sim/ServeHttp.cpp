/*
 * Answers the HTTP requests of one connection in turn, plain or past its TLS handshake, until a
 * read or write fails or keep-alive ends. On the main port a WebSocket upgrade ends this loop and
 * hands the stream over. Replies are built from the TState that all connections share.
 */
#include "tools/platform-sim/ServingParts.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tools/platform-sim/Serving.h"

namespace platformsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<void> ServeHttp(TState& st, TAnyStream stream, bool control) {
  // Outlives each round: a read may take in bytes of the next request, which the next read must
  // find here.
  beast::flat_buffer buffer;
  for (;;) {
    TRequest request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!control && beast::websocket::is_upgrade(request)) {
      // The upgrade request is already off the stream, so it goes along for async_accept to
      // answer.
      co_await ServeWebSocket(st, std::move(stream), std::move(request));
      co_return;
    }
    const std::string path(request.target());
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.keep_alive(request.keep_alive());
    // Built before any delay, so a late page shows the list as it stood when asked for.
    response.body() = control ? HandleControl(st, path, request.body()) : HandlePlatform(st, path, request.body());
    if (!control && path == kDeviceListPath && st.pageDelay.count() > 0) {
      // A slow platform: the page is answered late; this one thread serves the other connections
      // meanwhile. A client that gives up first finds the write failing, which ends the connection.
      asio::steady_timer late(co_await asio::this_coro::executor, st.pageDelay);
      co_await late.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Sets Content-Length from the finished body; without it a kept-alive client could not tell
    // where the reply ends.
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> ServePlain(TState& st, asio::ip::tcp::socket socket, bool control) {
  co_await ServeHttp(st, MakePlainStream(std::move(socket)), control);
}

}  // namespace platformsim
