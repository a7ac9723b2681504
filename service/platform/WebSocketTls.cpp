#include "service/platform/WebSocketSession.h"

namespace vantrel {

awaitable<void> TWebSocket::TImpl::ServeTls(const TWsUrl& url) {
  ssl::context ctx(ssl::context::tls_client);
  // TLS 1.2 at least: an older protocol fails the handshake.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (fOptions.tls.verify) {
    ctx.set_default_verify_paths();
    if (!fOptions.tls.caFile.empty()) ctx.load_verify_file(fOptions.tls.caFile);
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }
  auto s = std::make_shared<TSession<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(fIo, ctx);
  co_await Serve(s, url);
}

}  // namespace vantrel
