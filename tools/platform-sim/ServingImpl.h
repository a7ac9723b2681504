// The stream-generic serving code behind Serving.h. Each of the four heavy instantiations (HTTP and
// WebSocket, each on the plain and on the TLS stream) has a translation unit of its own so that
// they build in parallel; the HTTP code reaches the WebSocket code of its stream through Upgrade.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <list>
#include <memory>

#include "tools/platform-sim/Serving.h"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace platformsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

using TPlainStream = beast::tcp_stream;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;
using TRequest = http::request<http::string_body>;

// Serves the WebSocket that a request on the main port opened (ServePlainWebSocket.cpp,
// ServeTlsWebSocket.cpp).
awaitable<void> Upgrade(TState& st, TPlainStream stream, TRequest request);
awaitable<void> Upgrade(TState& st, TTlsStream stream, TRequest request);

template <typename TStream>
awaitable<void> ServeWebSocket(TState& st, TStream stream, http::request<http::string_body> request) {
  auto ws = std::make_shared<websocket::stream<TStream>>(std::move(stream));
  co_await ws->async_accept(request, use_awaitable);
  auto self = st.clients.insert(st.clients.end(), TState::TClient{});
  auto writing = std::make_shared<std::list<std::string>>();
  auto send = [ws, writing](std::string text) {
    writing->push_back(std::move(text));
    if (writing->size() > 1) return;  // the running writer takes it
    asio::co_spawn(
        ws->get_executor(),
        [ws, writing]() -> awaitable<void> {
          while (!writing->empty()) {
            boost::system::error_code ec;
            ws->text(true);
            co_await ws->async_write(asio::buffer(writing->front()), asio::redirect_error(use_awaitable, ec));
            writing->pop_front();
            if (ec) writing->clear();
          }
        },
        asio::detached);
  };
  self->send = send;
  self->close = [ws] { ws->async_close(websocket::close_code::normal, [ws](boost::system::error_code) {}); };
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (auto answer = HandleWebSocketText(st, text)) send(std::move(*answer));
  }
  st.clients.erase(self);
}

template <typename TStream>
awaitable<void> ServeHttp(TState& st, TStream stream, bool control) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (!control && websocket::is_upgrade(request)) {
      co_await Upgrade(st, std::move(stream), std::move(request));
      co_return;
    }
    const std::string path(request.target());
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = control ? HandleControl(st, path, request.body())
                              : HandlePlatform(st, path, request.body());
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

}  // namespace platformsim
