// TAnyStream: a plain or a TLS connection behind one type, so that Beast's HTTP and WebSocket code
// is compiled once for both kinds of connection instead of once per stream type (build time
// matters; a virtual call per read or write does not). Used by the platform link's WebSocket client
// and by platform-sim. The concrete streams: MakePlainStream below and TTlsStream (TlsStream.h).
// A stream is used on the one thread that runs its executor.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <vector>

namespace vantrel {

// A move-only completion handler with the signature void(Args...), called once.
template <typename... Args>
class TCompletion {
 public:
  template <typename THandler>
  explicit TCompletion(THandler handler) : fCall(std::make_unique<TCall<THandler>>(std::move(handler))) {}
  void operator()(Args... args) {
    const std::unique_ptr<TBase> call = std::move(fCall);
    call->Invoke(args...);
  }

 private:
  struct TBase {
    virtual ~TBase() = default;
    virtual void Invoke(Args... args) = 0;
  };
  template <typename THandler>
  struct TCall final : TBase {
    explicit TCall(THandler h) : handler(std::move(h)) {}
    void Invoke(Args... args) override { std::move(handler)(args...); }
    THandler handler;
  };
  std::unique_ptr<TBase> fCall;
};

using TIoDone = TCompletion<boost::system::error_code, std::size_t>;
using TTeardownDone = TCompletion<boost::system::error_code>;
using THandshakeDone = TCompletion<boost::system::error_code>;

class TAnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // The concrete stream.
  class TImpl {
   public:
    virtual ~TImpl() = default;
    virtual executor_type Executor() = 0;
    virtual void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, TIoDone done) = 0;
    virtual void WriteSome(std::vector<boost::asio::const_buffer> buffers, TIoDone done) = 0;
    // What a WebSocket does under its closing handshake (TLS: close_notify, then the socket).
    virtual void AsyncTeardown(boost::beast::role_type role, TTeardownDone done) = 0;
    virtual void Teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    // Closes the socket at once (a WebSocket that timed out).
    virtual void Close() = 0;
    // Ends the sending direction of the socket at once and goes on receiving: the peer reads the
    // end of the connection while what it had already sent still arrives (platform-sim's cut).
    virtual void ShutdownSend() = 0;
  };

  explicit TAnyStream(std::unique_ptr<TImpl> impl) : fImpl(std::move(impl)) {}

  executor_type get_executor() const noexcept { return fImpl->Executor(); }

  template <typename TBuffers, typename TToken>
  auto async_read_some(const TBuffers& buffers, TToken&& token) {
    return boost::asio::async_initiate<TToken, void(boost::system::error_code, std::size_t)>(
        [impl = fImpl.get()](auto handler, std::vector<boost::asio::mutable_buffer> b) {
          impl->ReadSome(std::move(b), TIoDone(std::move(handler)));
        },
        token,
        std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers)));
  }

  template <typename TBuffers, typename TToken>
  auto async_write_some(const TBuffers& buffers, TToken&& token) {
    return boost::asio::async_initiate<TToken, void(boost::system::error_code, std::size_t)>(
        [impl = fImpl.get()](auto handler, std::vector<boost::asio::const_buffer> b) {
          impl->WriteSome(std::move(b), TIoDone(std::move(handler)));
        },
        token,
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

  TImpl& Impl() { return *fImpl; }

 private:
  std::unique_ptr<TImpl> fImpl;
};

// Found by Beast's WebSocket stream (argument-dependent lookup) to close the connection under it.
inline void teardown(boost::beast::role_type role, TAnyStream& stream, boost::system::error_code& ec) {
  stream.Impl().Teardown(role, ec);
}
template <typename THandler>
void async_teardown(boost::beast::role_type role, TAnyStream& stream, THandler&& handler) {
  stream.Impl().AsyncTeardown(role, TTeardownDone(std::forward<THandler>(handler)));
}

// Found by Beast (argument-dependent lookup) to close the socket under a stream at once.
inline void beast_close_socket(TAnyStream& stream) { stream.Impl().Close(); }

// A plain connection.
TAnyStream MakePlainStream(boost::asio::ip::tcp::socket socket);

}  // namespace vantrel
