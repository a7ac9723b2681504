// TSchannelStream: a TLS client connection on Windows' own TLS (SChannel) as a TAnyStream, so the
// WebSocket code above it is the same as over OpenSSL on Linux. The owner makes it from a connected
// socket, runs Handshake (TLS 1.2, the server name sent, the certificate left to the owner's check
// through RemoteCertificate) and then hands it to a TAnyStream. Windows build only. Used on the
// thread that runs its executor only; like any Asio stream it must outlive its pending operations.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "service/beast/AnyStream.h"

struct _CERT_CONTEXT;

namespace vantrel {

class TSchannelStream final : public TAnyStream::TImpl {
 public:
  explicit TSchannelStream(boost::asio::ip::tcp::socket socket);
  ~TSchannelStream() override;

  // The client's handshake with `host` (a name or an address). Throws boost::system::system_error
  // with the reason when it fails.
  boost::asio::awaitable<void> Handshake(std::wstring host);
  // The server's certificate (after the handshake; the caller frees it with
  // CertFreeCertificateContext), or null.
  const _CERT_CONTEXT* RemoteCertificate() const;
  // The protocol agreed, as SChannel names it (SP_PROT_*), 0 when unknown.
  unsigned long Protocol() const;

  TAnyStream::executor_type Executor() override;
  void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, TIoDone done) override;
  void WriteSome(std::vector<boost::asio::const_buffer> buffers, TIoDone done) override;
  void AsyncTeardown(boost::beast::role_type role, TTeardownDone done) override;
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override;
  void Close() override;
  void ShutdownSend() override;

  struct TState;

 private:
  std::shared_ptr<TState> fState;  // shared with the operations in progress
};

}  // namespace vantrel
