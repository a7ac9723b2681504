// TWebSocket: the service's one WebSocket connection to the platform (ws:// or wss://). It connects
// when started, announces the service on every connect, sends the heartbeat every 60 s, reconnects
// every 30 s without limit after a loss, and hands every text message to the intake. For wss the
// server must offer TLS 1.2 or later, its certificate and host name are verified (system store plus
// [TLS] CAFile) unless [TLS] Verify=0, and SNI is sent. Behind a proxy ([WS] Proxy, else the
// system's) it goes through an HTTP CONNECT tunnel; the certificate is still checked against the
// platform's host name.
//
// Threads: all connection work runs on the client's own thread, the writes of the replies to the
// platform included (WriteAsync, called there by the send pump that Post runs there). Start, Stop
// and Post only post work and return; WS_WriteData and WS_WriteBatch (any other thread) wait at
// most twice the write time-out. The destructor closes the connection and joins the thread. The
// instance lock is a leaf: a caller of WS_WriteBatch holds no other lock while it writes, and the
// client's thread never takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/core/CoreParts.h"
#include "service/core/DateTime.h"
#include "service/core/Mutex.h"
#include "service/core/ServiceMetrics.h"
#include "service/platform/PlatformHttp.h"

namespace vantrel {

class TWebSocket final : public TPlatformClient {
 public:
  struct TOptions {
    std::string url;
    std::string platSN;  // this service's prepose code
    TTlsSettings tls;
    // [WS] Proxy: empty: the system's proxy (SystemProxy.h); "direct" (or "none"): none;
    // "http://[user:password@]host:port": that proxy. Through a proxy the connection is an HTTP
    // CONNECT tunnel (ProxyTunnel.h), asked for within `timeout`.
    std::string proxy;
    // Each text message from the platform (the intake), on the client's thread.
    std::function<void(const std::string&)> onMessage;
    // Each time the link is up (after the announcement is queued), on the client's thread: lets
    // the send worker write what waited at once.
    std::function<void()> onConnected;
    // Each attempt that fails before the link is up, with why, on the client's thread (the
    // self-check's one-shot connect). Empty: none.
    std::function<void(const std::string&)> onFailure;
    // Whether each connection announces the service and sends the heartbeat. The self-check's
    // probe does neither, so the platform never takes it for the site (nor drops the site's own
    // connection for it).
    bool announce = true;
    std::chrono::milliseconds timeout{10000};    // connect, handshake and write
    std::chrono::milliseconds heartbeat{60000};  // application heartbeat
    std::chrono::milliseconds watchdog{30000};   // reconnection attempts after a loss
    metrics::TServiceMetrics* metrics = nullptr;  // counts the connections made; null: not counted
    // A pause between the name's resolution and its use, asked on the client's thread as each
    // resolution starts: lets a test stand in a slow name server. Empty: none.
    std::function<std::chrono::milliseconds(const std::string& host)> resolveDelay;
    // The socket's send buffer in bytes; 0: the system's own (grown by the kernel as it sees fit,
    // up to a few MB). Lets a test meet a slow platform without first filling megabytes of buffer.
    int sendBuffer = 0;
  };

  // `clock` dates LastSendTime.
  TWebSocket(TOptions options, TClock& clock);
  ~TWebSocket() override;
  TWebSocket(const TWebSocket&) = delete;
  TWebSocket& operator=(const TWebSocket&) = delete;

  void Start() override;
  void Stop() override;
  // Sends one text frame; false (and a line in WS.log) when not connected or the write failed.
  bool WS_WriteData(const std::string& AMsg);
  // Sends the texts as text frames, in order, handed to the client's thread at once and waited for
  // together (one wake of each thread for the lot instead of one per text). Returns how many were
  // written, counted from the first: the texts from the first failure on are not written. When the
  // batch is not written within the write time-out, the texts already written count as written,
  // those not started are given up, and the connection is closed (ending the one being written) and
  // made again; the caller sizes its batches so that a platform reading at a sound pace takes one
  // well within the time-out.
  std::size_t WS_WriteBatch(std::span<const std::string> texts);
  // Any thread: runs `job` on the client's thread (nothing when the client could not be made).
  void Post(std::function<void()> job);
  // The client's thread only (a job given to Post): writes the texts as WS_WriteBatch does, without
  // waiting; `done` gets how many were written from the first, later, on the client's thread.
  void WriteAsync(std::vector<std::string> texts, std::function<void(std::size_t)> done);

  bool Connected() const { return fWSConnected.load(); }
  bool ByHand() const { return fByHand.load(); }
  TDateTime LastSendTime() const { return fLastSendTime.load(); }
  const std::string& ConnectionData() const { return fConnectionData; }
  const std::string& HeartBeatData() const { return fHeartBeatData; }

 private:
  class TImpl;

  const std::string fUrl;
  const std::string fPlat_SN;
  const std::string fConnectionData;
  const std::string fHeartBeatData;
  // Serialises Start, Stop and the writes; guards no field (the state they touch is atomic or the
  // client thread's). Never taken twice by one thread: none of them calls another while holding
  // it (WS_WriteData takes it only through WS_WriteBatch), and what they run under it only posts
  // to the client's thread, which never takes it.
  TMutex fLockObject;
  std::atomic<bool> fWSConnected{false};
  std::atomic<bool> fByHand{false};
  std::atomic<TDateTime> fLastSendTime{0};
  std::unique_ptr<TImpl> fImpl;
};

}  // namespace vantrel
