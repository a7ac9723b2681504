// The parts of serving one connection, over a connection of either kind (TAnyStream): HTTP requests
// (ServeHttp.cpp) and, after an upgrade on the main port, the WebSocket (ServeWebSocket.cpp).
// Runs on the simulator's one thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/beast/AnyStream.h"
#include "tools/platform-sim/State.h"

namespace platformsim {

using vantrel::MakePlainStream;
using vantrel::TAnyStream;

using TRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Requests until the peer goes: the control port's (control = true) or the platform's paths; an
// upgrade request on the main port hands the connection to ServeWebSocket.
boost::asio::awaitable<void> ServeHttp(TState& st, TAnyStream stream, bool control);
// The WebSocket that `request` opened: the texts are recorded and answered, and the control port
// can send to it or close it.
boost::asio::awaitable<void> ServeWebSocket(TState& st, TAnyStream stream, TRequest request);

}  // namespace platformsim
