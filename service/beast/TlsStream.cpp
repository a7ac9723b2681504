/*
 * Runs TLS over a Beast tcp_stream. Reads, writes, the handshake and both teardowns go through the
 * TLS layer, while the immediate close and the send shutdown reach past it to the TCP socket. The
 * handshake has to succeed before application data can be read or written.
 */
#include "service/beast/TlsStream.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantrel {

namespace asio = boost::asio;
namespace beast = boost::beast;

TTlsStream::TTlsStream(beast::tcp_stream stream, asio::ssl::context& tls) : fStream(std::move(stream), tls) {}

TAnyStream::executor_type TTlsStream::Executor() { return fStream.get_executor(); }

void TTlsStream::ReadSome(std::vector<asio::mutable_buffer> buffers, TIoDone done) {
  fStream.async_read_some(buffers, std::move(done));
}

void TTlsStream::WriteSome(std::vector<asio::const_buffer> buffers, TIoDone done) {
  fStream.async_write_some(buffers, std::move(done));
}

void TTlsStream::AsyncTeardown(beast::role_type role, TTeardownDone done) {
  beast::async_teardown(role, fStream, std::move(done));
}

void TTlsStream::Teardown(beast::role_type role, boost::system::error_code& ec) { beast::teardown(role, fStream, ec); }

// AsyncHandshake brings its handler here already wrapped in a THandshakeDone, so this body is the
// same for every completion token.
void TTlsStream::Handshake(asio::ssl::stream_base::handshake_type type, THandshakeDone done) {
  fStream.async_handshake(type, std::move(done));
}

// Nothing is sent at the TLS level first; pending operations end with an error.
void TTlsStream::Close() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(fStream).socket().close(ignored);
}

void TTlsStream::ShutdownSend() {
  // No close_notify: the peer sees the connection end as a cut, not as a closing.
  boost::system::error_code ignored;
  beast::get_lowest_layer(fStream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace vantrel
