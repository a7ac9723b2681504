// TListener: one listening socket of a TCommService (its IPv4 or its IPv6 wildcard address) with
// its accept loop. Each accepted socket is handed to the engine's admission, on a strand of the
// I/O context the engine picks next; a peer that gave up before its connection was taken costs
// nothing, and an accept that failed for want of descriptors or memory is said once per streak and
// retried after a pause.
//
// Threads: the acceptor and its retry timer are used on the listener's strand only (Open before
// the first Accept, on the thread that listens). Shared by the pending accept and timer handlers,
// so that a handler that completed before the close still finds it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/transport/TcpAsio.h"

namespace vantrel::tcp_detail {

class TListener : public std::enable_shared_from_this<TListener> {
 public:
  // The strand, on the I/O context whose turn it is, for the next accepted socket.
  using TNextStrand = std::function<TStrand()>;
  // Takes (or refuses) an accepted socket; what it throws loses that one socket alone.
  using TAdmit = std::function<void(TSocket socket, std::uint16_t port)>;

  TListener(const TStrand& strand, std::uint16_t listenPort, std::chrono::milliseconds acceptRetry,
            TNextStrand nextStrand, TAdmit admit);

  // Opens, binds and listens at `at` (v6Only: IPv6 alone); false, the acceptor closed, when one of
  // those failed (`ec` says why).
  bool Open(const tcp::endpoint& at, bool v6Only, error_code& ec);
  // Accepts the next connection, and so on until the acceptor is closed.
  void Accept();
  // On the strand: closes the acceptor and ends a pending retry.
  void Close();

  TAcceptor acceptor;
  const std::uint16_t port;

 private:
  TTimer fRetry;
  const std::chrono::milliseconds fAcceptRetry;
  const TNextStrand fNextStrand;
  const TAdmit fAdmit;
  bool fFailing = false;  // within a streak of accept errors
};

}  // namespace vantrel::tcp_detail
