// The TLS layer of a wss:// connection in the Windows build, on Windows' own TLS (SChannel): TLS
// 1.2, the server name sent, and the server's certificate checked as the HTTPS calls check it
// (Windows' certificate store, then the authorities of [TLS] CAFile, for this host name).
#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "service/beast/SchannelStream.h"
#include "service/core/os/WinText.h"
#include "service/platform/WebSocketClientImpl.h"
#include "service/platform/WindowsTrust.h"

namespace vantrel {

namespace asio = boost::asio;
using wsclient::LogWS;

asio::awaitable<std::unique_ptr<TAnyStream::TImpl>> TWebSocket::TImpl::StartTls(asio::ip::tcp::socket socket,
                                                                          const TWsUrl& url,
                                                                          wsclient::TTlsSetup& setup) {
  auto stream = std::make_unique<TSchannelStream>(std::move(socket));
  const std::wstring host = os::Wide(url.host);
  if (!fOptions.tls.verify) LogWS(fmt::format("WS连接-未校验服务器证书([TLS] Verify=0) {}", setup.peer));
  setup.handshaking = stream.get();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(fOptions.timeout);
  deadline.async_wait([raw = stream.get()](const boost::system::error_code& ec) {
    if (!ec) raw->Close();  // a handshake that outlasts the time-out ends with its socket
  });
  try {
    co_await stream->Handshake(host);
  } catch (...) {
    setup.handshaking = nullptr;
    throw;
  }
  setup.handshaking = nullptr;
  deadline.cancel();
  if (fOptions.tls.verify) {
    std::unique_ptr<const CERT_CONTEXT, TCertFree> cert(stream->RemoteCertificate());
    if (!cert) throw std::runtime_error("the server sent no certificate");
    const std::string refused = ServerCertificateRefusal(cert.get(), fOptions.tls.caFile, host);
    if (!refused.empty()) throw std::runtime_error(refused);
  }
  const unsigned long protocol = stream->Protocol();
  if (protocol != 0 && protocol != SP_PROT_TLS1_2_CLIENT) {
    LogWS(fmt::format("WS连接-无法使用TLS_1.2进行连接,服务器要求使用[{:#x}]", protocol));
  }
  co_return std::move(stream);
}

}  // namespace vantrel
