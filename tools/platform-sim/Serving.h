// Serving one accepted connection of the simulated platform: HTTP requests (the platform's paths or
// the control port) and, after an upgrade on the main port, the WebSocket; plain connections in
// ServeHttp.cpp, TLS ones in ServeTls.cpp, both through the parts in ServingParts.h. Runs on the
// simulator's one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tools/platform-sim/State.h"

namespace platformsim {

// A plain connection: the control port (control = true) or the main port without TLS.
boost::asio::awaitable<void> ServePlain(TState& st, boost::asio::ip::tcp::socket socket, bool control);
// A connection to the main port with TLS: the handshake, then the same as a plain one.
boost::asio::awaitable<void> ServeTls(TState& st, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

}  // namespace platformsim
