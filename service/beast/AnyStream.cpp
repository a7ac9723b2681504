/*
 * Puts a Beast tcp_stream behind the virtual stream interface, so that a TCP socket can serve as a
 * TAnyStream. MakePlainStream moves the socket into the wrapper and hands the wrapper over; after
 * that, reads and writes go straight to the stream and their results come back through the handler
 * given.
 */
#include "service/beast/AnyStream.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantrel {

namespace {

class TPlainStream final : public TAnyStream::TImpl {
 public:
  explicit TPlainStream(boost::asio::ip::tcp::socket socket) : fStream(std::move(socket)) {}

  TAnyStream::executor_type Executor() override { return fStream.get_executor(); }
  void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, TIoDone done) override {
    fStream.async_read_some(buffers, std::move(done));
  }
  void WriteSome(std::vector<boost::asio::const_buffer> buffers, TIoDone done) override {
    fStream.async_write_some(buffers, std::move(done));
  }
  void AsyncTeardown(boost::beast::role_type role, TTeardownDone done) override {
    boost::beast::websocket::async_teardown(role, fStream.socket(), std::move(done));
  }
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
    boost::beast::websocket::teardown(role, fStream.socket(), ec);
  }
  // Reads and writes still pending complete with an error. An error from the close itself is
  // dropped, so a second call has no effect.
  void Close() override {
    boost::system::error_code ignored;
    fStream.socket().close(ignored);
  }
  void ShutdownSend() override {
    boost::system::error_code ignored;
    fStream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

 private:
  boost::beast::tcp_stream fStream;
};

}  // namespace

TAnyStream MakePlainStream(boost::asio::ip::tcp::socket socket) {
  return TAnyStream(std::make_unique<TPlainStream>(std::move(socket)));
}

}  // namespace vantrel
