// Serving one accepted connection of the simulated platform: HTTP requests (the platform's paths or
// the control port) and, after an upgrade on the main port, the WebSocket. The plain and the TLS
// connection each have a translation unit of their own (ServePlain.cpp, ServeTls.cpp), so the two
// heavy instantiations of Beast compile in parallel. Runs on the simulator's one thread.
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
