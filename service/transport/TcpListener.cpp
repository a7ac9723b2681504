#include "service/transport/TcpListener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include <utility>

namespace vantrel::tcp_detail {

TListener::TListener(const TStrand& strand, std::uint16_t listenPort, std::chrono::milliseconds acceptRetry,
                     TNextStrand nextStrand, TAdmit admit)
    : acceptor(strand),
      port(listenPort),
      fRetry(strand),
      fAcceptRetry(acceptRetry),
      fNextStrand(std::move(nextStrand)),
      fAdmit(std::move(admit)) {}

bool TListener::Open(const tcp::endpoint& at, bool v6Only, error_code& ec) {
  if (acceptor.open(at.protocol(), ec)) return false;
  if (v6Only) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(at, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

void TListener::Close() {
  error_code ec;
  acceptor.close(ec);
  fRetry.cancel();
}

void TListener::Accept() {
  acceptor.async_accept(fNextStrand(), [self = shared_from_this()](error_code ec, TSocket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      self->fFailing = false;
      try {
        self->fAdmit(std::move(socket), self->port);
      } catch (const std::exception& e) {  // out of memory: this one is lost, the port listens on
        LogSys(fmt::format("TCP端口[{}]接受连接失败 - {}", self->port, e.what()));
      }
      return self->Accept();
    }
    // A peer that gave up before its connection was taken costs nothing: accept the next one.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return self->Accept();
    // Out of descriptors or memory: the same error would come back at once. Say so once per
    // streak and try again after a pause.
    if (!self->fFailing) {
      self->fFailing = true;
      LogSys(fmt::format("TCP端口[{}]接受连接失败 - {}", self->port, ec.message()));
    }
    self->fRetry.expires_after(self->fAcceptRetry);
    self->fRetry.async_wait([self](error_code waitEc) {
      if (waitEc || !self->acceptor.is_open()) return;
      self->Accept();
    });
  });
}

}  // namespace vantrel::tcp_detail
