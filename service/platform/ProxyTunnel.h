// The tunnel through an HTTP proxy under the WebSocket: on a socket connected to the proxy, the
// CONNECT request for the platform's host and port, and the proxy's answer read within
// kMaxProxyAnswerBytes and a time-out. Once it returns, the socket carries the platform's bytes:
// TLS and the WebSocket handshake follow as on a direct connection, the certificate checked against
// the platform's name. Runs on the thread of the socket's executor (the WebSocket client's).
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "service/platform/ProxySetting.h"

namespace vantrel {

// Asks `proxy` (connected on `socket`) for a tunnel to host:port. Throws std::runtime_error with one
// line naming the proxy (never its credentials) when the proxy refuses (its status and reason),
// closes the connection, answers something that is not HTTP, a head past the bound or bytes after
// a 2xx head, or does not answer within `timeout` (the socket is closed then). A socket closed by
// someone else meanwhile (a stop) gives the system_error of the aborted read or write.
boost::asio::awaitable<void> OpenProxyTunnel(boost::asio::ip::tcp::socket& socket, const TProxy& proxy,
                                             const std::string& host, const std::string& port,
                                             std::chrono::milliseconds timeout);

}  // namespace vantrel
