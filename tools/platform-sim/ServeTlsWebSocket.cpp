/*
 * Instantiates the generic WebSocket code for TLS; the websocket/ssl.hpp include supplies its
 * teardown.
 */
#include "tools/platform-sim/ServingImpl.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace platformsim {

awaitable<void> Upgrade(TState& st, TTlsStream stream, TRequest request) {
  co_await ServeWebSocket(st, std::move(stream), std::move(request));
}

}  // namespace platformsim
