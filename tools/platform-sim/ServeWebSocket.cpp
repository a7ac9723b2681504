#include "tools/platform-sim/ServingParts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <list>
#include <memory>

namespace platformsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<void> ServeWebSocket(TState& st, TAnyStream stream, TRequest request) {
  auto ws = std::make_shared<websocket::stream<TAnyStream>>(std::move(stream));
  co_await ws->async_accept(request, asio::use_awaitable);
  auto self = st.clients.insert(st.clients.end(), TState::TClient{});
  auto writing = std::make_shared<std::list<std::string>>();
  auto send = [ws, writing](std::string text) {
    writing->push_back(std::move(text));
    if (writing->size() > 1) return;  // the running writer takes it
    asio::co_spawn(
        ws->get_executor(),
        [ws, writing]() -> asio::awaitable<void> {
          while (!writing->empty()) {
            boost::system::error_code ec;
            ws->text(true);
            co_await ws->async_write(asio::buffer(writing->front()), asio::redirect_error(asio::use_awaitable, ec));
            writing->pop_front();
            if (ec) writing->clear();
          }
        },
        asio::detached);
  };
  self->send = send;
  self->close = [ws] { ws->async_close(websocket::close_code::normal, [ws](boost::system::error_code) {}); };
  // The closing handshake discards the texts that cross it; a cut reads on until the service has
  // seen the end of the connection and closed its side, so every text it wrote is recorded.
  // Writes still queued fail and are dropped by the writer.
  self->cut = [ws] { ws->next_layer().Impl().ShutdownSend(); };
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (auto answer = HandleWebSocketText(st, text, *self)) send(std::move(*answer));
  }
  st.clients.erase(self);
}

}  // namespace platformsim
