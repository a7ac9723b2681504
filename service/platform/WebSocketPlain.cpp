/*
 * Serves a WebSocket connection over bare TCP, without TLS.
 */
#include "service/platform/WebSocketSession.h"

namespace vantrel {

awaitable<void> TWebSocket::TImpl::ServePlain(const TWsUrl& url) {
  // This stream type compiles out Serve's TLS steps.
  auto s = std::make_shared<TSession<websocket::stream<beast::tcp_stream>>>(fIo);
  co_await Serve(s, url);
}

}  // namespace vantrel
