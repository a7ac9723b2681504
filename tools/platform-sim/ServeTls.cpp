#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/platform-sim/AnyStream.h"
#include "tools/platform-sim/Serving.h"
#include "tools/platform-sim/ServingParts.h"

namespace platformsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TTlsStream final : public TAnyStream::TImpl {
 public:
  TTlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls)
      : fStream(beast::tcp_stream(std::move(socket)), tls) {}

  beast::ssl_stream<beast::tcp_stream>& Stream() { return fStream; }

  TAnyStream::executor_type Executor() override { return fStream.get_executor(); }
  void ReadSome(std::vector<asio::mutable_buffer> buffers, TIoDone done) override {
    fStream.async_read_some(buffers, std::move(done));
  }
  void WriteSome(std::vector<asio::const_buffer> buffers, TIoDone done) override {
    fStream.async_write_some(buffers, std::move(done));
  }
  void AsyncTeardown(beast::role_type role, TTeardownDone done) override {
    beast::async_teardown(role, fStream, std::move(done));
  }
  void Teardown(beast::role_type role, boost::system::error_code& ec) override { beast::teardown(role, fStream, ec); }
  void Close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(fStream).socket().close(ignored);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> fStream;
};

}  // namespace

asio::awaitable<void> ServeTls(TState& st, asio::ip::tcp::socket socket, asio::ssl::context& tls) {
  auto stream = std::make_unique<TTlsStream>(std::move(socket), tls);
  boost::system::error_code ec;
  co_await stream->Stream().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a client that refuses the server (unknown CA, old protocol)
  co_await ServeHttp(st, TAnyStream(std::move(stream)), false);
}

}  // namespace platformsim
