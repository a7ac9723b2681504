// TCommService::TEngine: what a TCommService runs on - its I/O threads, one io_context each (a
// connection is placed on one at its accept, in turn, and stays there), its listeners, the table of
// its open connections with their admission, the registration sweep, and each connection's events
// (connected, received, disconnected) raised one after another on the connection's strand.
//
// Threads: made, listened, closed and destroyed by the TCommService's owner (the service thread);
// Relay, Kick, Count, BoundPort and SweepRegistrations from any thread; the rest on the I/O
// threads. fTableLock guards the connection table, the counts and the admission (a leaf lock);
// fAcceptorLock the listener list.
#pragma once

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/transport/TcpAdmission.h"
#include "service/transport/TcpAsio.h"
#include "service/transport/TcpConnection.h"
#include "service/transport/TcpListener.h"
#include "service/transport/TcpService.h"

namespace vantrel {

class TCommService::TEngine final : public tcp_detail::TConnOwner {
 public:
  using TConn = tcp_detail::TConn;
  using TListener = tcp_detail::TListener;

  TEngine(TCommService& owner, TClock& clock, TPoster mainPoster, int ioThreads);
  // Closes everything and ends the I/O threads once every handler has run.
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void SetHandlers(TReceiveProc r, TConnectProc c, TDisconnectProc d);
  // Listens on the IPv4 and IPv6 wildcard addresses; the outcome is logged through the main poster.
  void Listen(std::uint16_t port);
  std::uint16_t BoundPort() const;
  // Closes the listeners and every connection, and waits until each one's disconnected event ran.
  void CloseAll();
  bool Relay(TLinkHandle handle, std::span<const std::uint8_t> data);
  bool Kick(TLinkHandle handle);
  std::size_t Count() const;
  // Closes every connection past its registration time-out.
  void SweepRegistrations();

  void Close(const std::shared_ptr<TConn>& conn) override;
  void NoteRegistered(const TConn& conn) override;

 private:
  // One context per I/O thread, each run by that thread alone: a connection's completions run on
  // the thread whose epoll saw them, and no other thread is woken to run them (one shared context
  // woke an idle thread per operation). The listeners and the sweep live on the first.
  struct TIoContext {
    boost::asio::io_context context{1};  // one thread: the scheduler need not wake another
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    // The context's reactor (its epoll and wake-up descriptors) is made with its first socket. Made
    // here instead, so that an accept while descriptors are short cannot fail in making it.
    tcp_detail::tcp::socket reactorMaker{context};
    tcp_detail::TContextDescriptors descriptors;
  };
  static std::vector<std::unique_ptr<TIoContext>> MakeIoContexts(int ioThreads);
  tcp_detail::TStrand NextStrand();
  void ToMain(std::function<void()> procedure);
  static void RunIoThread(boost::asio::io_context& context);
  // Runs one of the handlers' events; what it throws is logged, and the connection goes on.
  template <typename TEvent>
  void Raise(const char* name, const TConn& conn, TEvent&& event) noexcept;
  std::shared_ptr<TListener> MakeListener(std::uint16_t port);
  void Admit(tcp_detail::TSocket socket, std::uint16_t port);
  void KeepAlive(tcp_detail::TSocket& socket);
  void WaitReadable(const std::shared_ptr<TConn>& conn);
  void ArmSweep();
  std::shared_ptr<TConn> FindConn(TLinkHandle handle);
  std::vector<std::shared_ptr<TConn>> Snapshot();

  TCommService& fOwner;
  const TConnLimits& fLimits;
  TClock& fClock;
  const TPoster fMainPoster;
  TReceiveProc fOnReceive;
  TConnectProc fOnConnect;
  TDisconnectProc fOnDisconnect;
  std::atomic<bool> fShuttingDown{false};

  const std::vector<std::unique_ptr<TIoContext>> fIo;
  std::atomic<std::size_t> fNextIo{0};

  mutable TMutex fAcceptorLock;  // the listener list (each listener is used on its strand)
  std::vector<std::shared_ptr<TListener>> fAcceptors GUARDED_BY(fAcceptorLock);

  tcp_detail::TTimer fSweepTimer;  // the registration sweep's period

  mutable TMutex fTableLock;  // the connection table, the counts and the admission; a leaf lock
  TCondition fAllClosed;
  std::unordered_map<TLinkHandle, std::shared_ptr<TConn>> fTable GUARDED_BY(fTableLock);
  std::size_t fOpen GUARDED_BY(fTableLock) = 0;  // connections whose disconnected event has not yet run
  tcp_detail::TAdmission fAdmission GUARDED_BY(fTableLock){fLimits};
  // Open, not registered, oldest first.
  std::set<std::pair<TClock::SteadyTime, TLinkHandle>> fUnregistered GUARDED_BY(fTableLock);

  std::vector<std::thread> fThreads;  // last: they start once everything above exists
};

}  // namespace vantrel
