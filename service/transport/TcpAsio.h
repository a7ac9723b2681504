// The Boost.Asio types the TCP service's parts share: a strand per connection and per listener, the
// sockets, acceptors and timers bound to one, and the "SYS.log" line they write. Included by the
// transport's own .cpp files only: Asio stays out of every header the rest of the service sees.
// Types and a logging function only; any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <string>

namespace vantrel::tcp_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using TStrand = asio::strand<asio::io_context::executor_type>;
using TSocket = asio::basic_stream_socket<tcp, TStrand>;
using TAcceptor = asio::basic_socket_acceptor<tcp, TStrand>;
using TSteady = std::chrono::steady_clock;
using TTimer = asio::basic_waitable_timer<TSteady, asio::wait_traits<TSteady>, TStrand>;

// One line in SYS.log.
void LogSys(std::string text);

}  // namespace vantrel::tcp_detail
