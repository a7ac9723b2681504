/*
 * Wraps an accepted socket in a Beast stream and serves HTTP on it.
 */
#include "tools/platform-sim/ServingImpl.h"

namespace platformsim {

awaitable<void> ServePlain(TState& st, asio::ip::tcp::socket socket, bool control) {
  co_await ServeHttp(st, beast::tcp_stream(std::move(socket)), control);
}

}  // namespace platformsim
