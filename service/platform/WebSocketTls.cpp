// The TLS layer of a wss:// connection: the context (TLS 1.2 at least, the certificate check of
// [TLS]), the server name, the handshake. What comes after it is the same as for ws://.
#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <fmt/format.h>

#include "service/beast/TlsStream.h"
#include "service/platform/WebSocketClientImpl.h"

namespace vantrel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using wsclient::LogWS;

asio::awaitable<std::unique_ptr<TAnyStream::TImpl>> TWebSocket::TImpl::StartTls(asio::ip::tcp::socket socket,
                                                                          const TWsUrl& url,
                                                                          wsclient::TTlsSetup& setup) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  setup.context = ctx;
  // TLS 1.2 at least: an older protocol fails the handshake.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (fOptions.tls.verify) {
    ctx->set_default_verify_paths();
    if (!fOptions.tls.caFile.empty()) ctx->load_verify_file(fOptions.tls.caFile);
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  auto stream = std::make_unique<TTlsStream>(boost::beast::tcp_stream(std::move(socket)), *ctx);
  auto& tls = stream->Stream();
  // SNI (what SSL_set_tlsext_host_name expands to, without its C cast).
  if (SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str())) != 1) {
    throw std::runtime_error("cannot set the TLS server name");
  }
  if (fOptions.tls.verify) {
    // The name (or address) checked by OpenSSL itself, so a mismatch is reported as such.
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
    boost::system::error_code notAddress;
    asio::ip::make_address(url.host, notAddress);
    if (!notAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    }
  } else {
    LogWS(fmt::format("WS连接-未校验服务器证书([TLS] Verify=0) {}", setup.peer));
  }
  setup.handshaking = stream.get();
  boost::beast::get_lowest_layer(tls).expires_after(fOptions.timeout);
  try {
    co_await stream->AsyncHandshake(ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    setup.handshaking = nullptr;
    // Say why the server's certificate was refused (unknown authority, another host, ...).
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) {
      throw std::runtime_error(fmt::format("{} ({})", e.code().message(), X509_verify_cert_error_string(verify)));
    }
    throw;
  }
  setup.handshaking = nullptr;
  boost::beast::get_lowest_layer(tls).expires_never();
  const int version = SSL_version(tls.native_handle());
  if (version != TLS1_2_VERSION) {
    LogWS(fmt::format("WS连接-无法使用TLS_1.2进行连接,服务器要求使用[{}]", version));
  }
  co_return std::move(stream);
}

}  // namespace vantrel
