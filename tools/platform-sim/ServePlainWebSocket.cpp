/*
 * Instantiates the generic WebSocket code for an upgraded plain TCP stream.
 */
#include "tools/platform-sim/ServingImpl.h"

namespace platformsim {

awaitable<void> Upgrade(TState& st, TPlainStream stream, TRequest request) {
  co_await ServeWebSocket(st, std::move(stream), std::move(request));
}

}  // namespace platformsim
