// TTlsStream: a TLS connection as a TAnyStream. The owner makes it from a connected TCP stream,
// runs the TLS handshake (AsyncHandshake) and then hands it to a TAnyStream, so the code above it
// (HTTP, WebSocket) is the same as for a plain connection. Everything that instantiates OpenSSL's
// stream operations is compiled once, in TlsStream.cpp. Used on the thread that runs its executor
// only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "service/beast/AnyStream.h"

namespace vantrel {

class TTlsStream final : public TAnyStream::TImpl {
 public:
  TTlsStream(boost::beast::tcp_stream stream, boost::asio::ssl::context& tls);

  boost::beast::ssl_stream<boost::beast::tcp_stream>& Stream() { return fStream; }

  // The TLS handshake, as client or server, with any completion token (use_awaitable, ...).
  template <typename TToken>
  auto AsyncHandshake(boost::asio::ssl::stream_base::handshake_type type, TToken&& token) {
    return boost::asio::async_initiate<TToken, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
          Handshake(t, THandshakeDone(std::move(handler)));
        },
        token, type);
  }

  TAnyStream::executor_type Executor() override;
  void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, TIoDone done) override;
  void WriteSome(std::vector<boost::asio::const_buffer> buffers, TIoDone done) override;
  void AsyncTeardown(boost::beast::role_type role, TTeardownDone done) override;
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override;
  void Close() override;
  void ShutdownSend() override;

 private:
  void Handshake(boost::asio::ssl::stream_base::handshake_type type, THandshakeDone done);

  boost::beast::ssl_stream<boost::beast::tcp_stream> fStream;
};

}  // namespace vantrel
