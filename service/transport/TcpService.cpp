#include "service/transport/TcpService.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/core/ServiceLogs.h"

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using TStrand = asio::strand<asio::io_context::executor_type>;
using TSocket = asio::basic_stream_socket<tcp, TStrand>;
using TAcceptor = asio::basic_socket_acceptor<tcp, TStrand>;

// Link handles are unique across every service of the process and never reused.
std::atomic<TLinkHandle> gNextLinkHandle{0};

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// One accepted connection. Everything but the id and the peer is touched only on its strand.
class TConn final : public TConnection, public std::enable_shared_from_this<TConn> {
 public:
  TConn(TSocket socket, tcp::endpoint peer)
      : fSocket(std::move(socket)), fPeer(peer), fId(gNextLinkHandle.fetch_add(1) + 1) {}

  TLinkHandle LinkHandle() const override { return fId; }
  std::string PeerAddress() const override {
    const auto address = fPeer.address();
    return address.is_v6() && address.to_v6().is_v4_mapped()
               ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
               : address.to_string();
  }
  std::uint16_t PeerPort() const override { return fPeer.port(); }

  TSocket fSocket;
  const tcp::endpoint fPeer;
  const TLinkHandle fId;
  std::vector<TBytes> fPending;   // sends waiting for the one in progress
  std::vector<TBytes> fWriting;   // the batch being written
  bool fCloseAfterSend = false;   // a graceful kick waits for queued sends
  bool fClosed = false;
};

}  // namespace

class TCommService::TEngine {
 public:
  TEngine(TCommService& owner, TPoster mainPoster, int ioThreads)
      : fOwner(owner), fMainPoster(std::move(mainPoster)), fWork(asio::make_work_guard(fContext)) {
    if (ioThreads <= 0) ioThreads = static_cast<int>(2 * std::max(1U, std::thread::hardware_concurrency()) + 1);
    for (int i = 0; i < ioThreads; ++i) fThreads.emplace_back([this] { fContext.run(); });
  }

  ~TEngine() {
    CloseAll();
    fWork.reset();
    for (auto& t : fThreads) t.join();  // returns once every handler has run
  }

  void SetHandlers(TReceiveProc r, TConnectProc c, TDisconnectProc d) {
    fOnReceive = std::move(r);
    fOnConnect = std::move(c);
    fOnDisconnect = std::move(d);
  }

  void Listen(std::uint16_t port) {
    fShuttingDown = false;
    error_code ec;
    auto v4 = std::make_unique<TAcceptor>(asio::make_strand(fContext));
    bool ok = Open(*v4, tcp::endpoint(tcp::v4(), port), false, ec);
    std::unique_ptr<TAcceptor> v6;
    if (ok) {
      const std::uint16_t bound = v4->local_endpoint(ec).port();
      v6 = std::make_unique<TAcceptor>(asio::make_strand(fContext));
      error_code ec6;
      if (!Open(*v6, tcp::endpoint(tcp::v6(), bound), true, ec6)) {
        // A machine without IPv6 listens on IPv4 alone; any other failure fails the listen.
        ok = ec6 == asio::error::address_family_not_supported;
        v6.reset();
      }
    }
    const auto handle = static_cast<unsigned long long>(v4->is_open() ? v4->native_handle() : 0);
    if (ok) {
      std::lock_guard lock(fAcceptorLock);
      fAcceptors.push_back(std::move(v4));
      if (v6) fAcceptors.push_back(std::move(v6));
      for (auto& acceptor : fAcceptors) Accept(*acceptor);
    } else {
      v4->close(ec);
    }
    ToMain([active = fOwner.FActive, ok, port, handle] {
      if (ok) {
        LogSys(fmt::format("TCP端口[{}]-开启成功-监听[{}]", port, handle));
        *active = true;
      } else {
        LogSys(fmt::format("TCP端口[{}]-开启失败-监听[{}]", port, handle));
      }
    });
  }

  std::uint16_t BoundPort() const {
    std::lock_guard lock(fAcceptorLock);
    if (fAcceptors.empty()) return 0;
    error_code ec;
    return fAcceptors.front()->local_endpoint(ec).port();
  }

  // Closes the listeners and every connection, and waits until each one's disconnected event ran.
  void CloseAll() {
    fShuttingDown = true;
    std::vector<std::unique_ptr<TAcceptor>> acceptors;
    {
      std::lock_guard lock(fAcceptorLock);
      acceptors.swap(fAcceptors);
    }
    for (auto& acceptor : acceptors) {
      // An acceptor is used on its strand only: close it there and wait.
      std::promise<void> closed;
      asio::dispatch(acceptor->get_executor(), [&] {
        error_code ec;
        acceptor->close(ec);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    for (const auto& conn : Snapshot()) {
      asio::dispatch(conn->fSocket.get_executor(), [this, conn] { Close(conn); });
    }
    std::unique_lock lock(fTableLock);
    fAllClosed.wait(lock, [this] { return fOpen == 0; });
    // Accept handlers already queued when the acceptors closed have finished on their strands
    // before the waits above returned; acceptors can now go.
    acceptors.clear();
  }

  bool Relay(TLinkHandle handle, std::span<const std::uint8_t> data) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    asio::post(conn->fSocket.get_executor(), [this, conn, bytes = TBytes(data.begin(), data.end())]() mutable {
      if (conn->fClosed) return;
      conn->fPending.push_back(std::move(bytes));
      if (conn->fWriting.empty()) WriteNext(conn);
    });
    return true;
  }

  bool Kick(TLinkHandle handle) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    asio::post(conn->fSocket.get_executor(), [this, conn] {
      if (conn->fWriting.empty() && conn->fPending.empty()) {
        Close(conn);
      } else {
        conn->fCloseAfterSend = true;
      }
    });
    return true;
  }

  std::size_t Count() const {
    std::lock_guard lock(fTableLock);
    return fTable.size();
  }

 private:
  static bool Open(TAcceptor& acceptor, const tcp::endpoint& at, bool v6Only, error_code& ec) {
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

  void ToMain(std::function<void()> procedure) {
    if (fMainPoster) {
      fMainPoster(std::move(procedure));
    } else {
      procedure();
    }
  }

  void Accept(TAcceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(fContext), [this, &acceptor](error_code ec, TSocket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec && !fShuttingDown) Admit(std::move(socket));
      // Other accept errors (out of descriptors, a connection reset before it was taken) pass.
      Accept(acceptor);
    });
  }

  void Admit(TSocket socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    socket.non_blocking(true, ec);
    auto conn = std::make_shared<TConn>(std::move(socket), peer);
    {
      std::lock_guard lock(fTableLock);
      fTable.emplace(conn->fId, conn);
      ++fOpen;
    }
    asio::dispatch(conn->fSocket.get_executor(), [this, conn] {
      if (fOnConnect) fOnConnect(fOwner, *conn);
      WaitReadable(conn);
    });
  }

  // Idle connections hold no read buffer: the bytes are read into a per-thread buffer once the
  // socket is readable.
  void WaitReadable(const std::shared_ptr<TConn>& conn) {
    conn->fSocket.async_wait(tcp::socket::wait_read, [this, conn](error_code ec) {
      if (conn->fClosed) return;
      if (ec) return Close(conn);
      thread_local std::array<std::uint8_t, 64 * 1024> buffer;
      for (;;) {
        const std::size_t n = conn->fSocket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) return Close(conn);  // end of stream or an error
        if (fOnReceive) fOnReceive(fOwner, *conn, buffer.data(), static_cast<std::int32_t>(n));
        if (conn->fClosed) return;  // the handler kicked it
        if (n < buffer.size()) break;
      }
      WaitReadable(conn);
    });
  }

  void WriteNext(const std::shared_ptr<TConn>& conn) {
    conn->fWriting.swap(conn->fPending);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(conn->fWriting.size());
    for (const TBytes& b : conn->fWriting) buffers.emplace_back(asio::buffer(b));
    asio::async_write(conn->fSocket, buffers, [this, conn](error_code ec, std::size_t) {
      conn->fWriting.clear();
      if (conn->fClosed) return;
      if (ec) return Close(conn);
      if (!conn->fPending.empty()) return WriteNext(conn);
      if (conn->fCloseAfterSend) Close(conn);
    });
  }

  // On the connection's strand: closes it once and raises its disconnected event.
  void Close(const std::shared_ptr<TConn>& conn) {
    if (conn->fClosed) return;
    conn->fClosed = true;
    error_code ec;
    conn->fSocket.shutdown(tcp::socket::shutdown_both, ec);
    conn->fSocket.close(ec);
    conn->fPending.clear();
    {
      std::lock_guard lock(fTableLock);
      fTable.erase(conn->fId);  // from here on, sends and kicks for it return false
    }
    if (fOnDisconnect) fOnDisconnect(fOwner, *conn);
    bool none = false;
    {
      std::lock_guard lock(fTableLock);
      none = --fOpen == 0;
    }
    if (none) fAllClosed.notify_all();
  }

  std::shared_ptr<TConn> FindConn(TLinkHandle handle) {
    std::lock_guard lock(fTableLock);
    const auto it = fTable.find(handle);
    return it == fTable.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<TConn>> Snapshot() {
    std::lock_guard lock(fTableLock);
    std::vector<std::shared_ptr<TConn>> all;
    all.reserve(fTable.size());
    for (const auto& [id, conn] : fTable) all.push_back(conn);
    return all;
  }

  TCommService& fOwner;
  const TPoster fMainPoster;
  TReceiveProc fOnReceive;
  TConnectProc fOnConnect;
  TDisconnectProc fOnDisconnect;
  std::atomic<bool> fShuttingDown{false};

  asio::io_context fContext;
  asio::executor_work_guard<asio::io_context::executor_type> fWork;

  mutable std::mutex fAcceptorLock;  // the acceptor list (each acceptor is used on its strand)
  std::vector<std::unique_ptr<TAcceptor>> fAcceptors;

  mutable std::mutex fTableLock;  // the connection table; a leaf lock
  std::condition_variable fAllClosed;
  std::unordered_map<TLinkHandle, std::shared_ptr<TConn>> fTable;
  std::size_t fOpen = 0;  // connections whose disconnected event has not yet run

  std::vector<std::thread> fThreads;  // last: they start once everything above exists
};

TCommService::TCommService(std::uint16_t port, TPoster mainPoster, int ioThreads)
    : FPort(port), FCrossTcpServer(std::make_unique<TEngine>(*this, std::move(mainPoster), ioThreads)) {}

TCommService::~TCommService() {
  try {
    FCrossTcpServer.reset();
  } catch (...) {
    // tearing down goes on regardless
  }
}

void TCommService::RegSocketProc(TReceiveProc onReceiveData, TConnectProc onConnect, TDisconnectProc onDisconnect) {
  FCrossTcpServer->SetHandlers(std::move(onReceiveData), std::move(onConnect), std::move(onDisconnect));
}

void TCommService::Start() {
  if (*FActive) return;
  try {
    FCrossTcpServer->Listen(FPort);
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Start Err - {}", e.what()));
  }
}

void TCommService::Stop() {
  if (!*FActive) return;
  try {
    FCrossTcpServer->CloseAll();
    *FActive = false;
    LogSys(fmt::format("TCP端口[{}]关闭成功", FPort));
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Stop Err - {}", e.what()));
  }
}

bool TCommService::RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) {
  if (handle == 0 || data.empty()) return false;
  try {
    return FCrossTcpServer->Relay(handle, data);
  } catch (const std::exception& e) {
    LogSys(fmt::format("RelayMessage Err1 - {}", e.what()));
    return false;
  }
}

bool TCommService::KickOff(TLinkHandle handle) {
  if (handle == 0) return false;
  try {
    return FCrossTcpServer->Kick(handle);
  } catch (const std::exception& e) {
    LogSys(fmt::format("KickOff Err1 - {}", e.what()));
    return false;
  }
}

std::uint16_t TCommService::BoundPort() const { return FCrossTcpServer->BoundPort(); }

std::size_t TCommService::ConnectionCount() const { return FCrossTcpServer->Count(); }

}  // namespace vantrel
