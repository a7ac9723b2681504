// The TLS layer of a wss:// connection in the Windows build: not there yet (the Linux build's rests
// on OpenSSL, which the Windows build does not carry; its place is Windows' own TLS, SChannel). A
// wss:// address fails each connection with one line in WS.log and the client retries as for any
// failed connection; ws:// works as on Linux.
#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <stdexcept>

#include "service/platform/WebSocketClientImpl.h"

namespace vantrel {

namespace asio = boost::asio;

asio::awaitable<std::unique_ptr<TAnyStream::TImpl>> TWebSocket::TImpl::StartTls(asio::ip::tcp::socket,
                                                                          const TWsUrl&,
                                                                          wsclient::TTlsSetup&) {
  throw std::runtime_error("wss:// is not available in the Windows build yet: use a ws:// address");
  co_return nullptr;
}

}  // namespace vantrel
