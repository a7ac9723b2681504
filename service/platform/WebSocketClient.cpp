#include "service/platform/WebSocketClient.h"

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "service/core/Utilities.h"
#include "service/platform/WebSocketClientImpl.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using wsclient::LogSys;
using wsclient::LogWS;
using wsclient::TWsUrl;

namespace wsclient {

std::optional<TWsUrl> ParseWsUrl(const std::string& url) {
  TWsUrl u;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    u.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    u.port = authority.starts_with(":") ? std::string(authority.substr(1)) : "";
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

void LogException(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    LogWS(fmt::format("WSException - Err [{}]", failure.what()));
  } catch (...) {
    LogWS("WSException - Err [unknown exception]");
  }
}

}  // namespace wsclient

using wsclient::ParseWsUrl;

TWebSocket::TImpl::TImpl(TWebSocket& owner, TOptions options)
    : fOwner(owner),
      fOptions(std::move(options)),
      fClock(fOptions.clock != nullptr ? *fOptions.clock : SystemClock()),
      fWork(asio::make_work_guard(fIo)),
      fWatchdog(fIo),
      fThread([this] {
        const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
        RunThread();
      }) {}

// The client's thread: a handler that throws is logged and the loop goes on, so one bad moment
// never ends the process. It returns once the io_context is stopped (or runs out of work).
void TWebSocket::TImpl::RunThread() {
  for (;;) {
    try {
      fIo.run();
      return;
    } catch (...) {
      wsclient::LogException(std::current_exception());
    }
  }
}

TWebSocket::TImpl::~TImpl() {
  asio::post(fIo, [this] {
    fActive = false;
    fWatchdog.cancel();
    if (fClose) fClose();
  });
  fWork.reset();
  // Closing ends every coroutine; give them the write time-out at most, then stop hard.
  const auto deadline = std::chrono::steady_clock::now() + fOptions.timeout;
  while (!fIo.stopped() && fRunning.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fIo.stop();
  fThread.join();
}

void TWebSocket::TImpl::Activate() {
  asio::post(fIo, [this] {
    fActive = true;
    if (fRunning) {
      // Started again while the loop still winds down or waits: connect at once, not at the
      // next watchdog run.
      fReconnectNow = true;
      fWatchdog.cancel();
      return;
    }
    Spawn();
  });
}

void TWebSocket::TImpl::Spawn() {
  fRunning = true;
  asio::co_spawn(fIo, Run(), [this](std::exception_ptr e) {
    if (!e) return;
    // The loop itself failed: log it and start it again after the watchdog period, as after a
    // lost connection (Stop cancels the wait).
    wsclient::LogException(e);
    fRunning = false;
    if (!fActive) return;
    fWatchdog.expires_after(fOptions.watchdog);
    fWatchdog.async_wait([this](const boost::system::error_code&) {
      if (fActive && !fRunning) Spawn();
    });
  });
}

void TWebSocket::TImpl::Deactivate() {
  asio::post(fIo, [this] {
    fActive = false;
    fWatchdog.cancel();
    if (fClose) fClose();
  });
}

void TWebSocket::TImpl::WriteBatch(std::vector<std::string> texts, std::function<void(std::size_t, bool)> done,
                                   std::shared_ptr<const std::atomic<bool>> cancel) {
  asio::post(fIo, [this, texts = std::move(texts), done = std::move(done), cancel = std::move(cancel)]() mutable {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto one = [done, i](bool ok) { done(i, ok); };
      if (!fWrite) {
        wsclient::Complete(one, false);
        continue;
      }
      fWrite(std::move(texts[i]), std::move(one), cancel);
    }
  });
}


awaitable<void> TWebSocket::TImpl::Run() {
  while (fActive) {
    co_await Connect();
    if (!fActive) break;
    if (!fReconnectNow) {
      fWatchdog.expires_after(fOptions.watchdog);
      boost::system::error_code ec;
      co_await fWatchdog.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!fActive) break;
    }
    if (std::exchange(fReconnectNow, false)) continue;
    LogWS("WS-看门狗运行");
  }
  fRunning = false;
}

awaitable<void> TWebSocket::TImpl::Connect() {
  const auto url = ParseWsUrl(fOptions.url);
  if (!url) {
    LogSys(fmt::format("TWebSocket.WSInitialize Err - not a ws:// or wss:// URL: {}", RedactUrl(fOptions.url)));
    if (fOptions.onFailure) fOptions.onFailure("not a ws:// or wss:// URL");
    co_return;
  }
  try {
    co_await Serve(*url);
  } catch (const std::exception& e) {
    LogWS(fmt::format("WSError - Err[{}]", e.what()));
    if (fOptions.onFailure) fOptions.onFailure(e.what());
  } catch (...) {
    wsclient::LogException(std::current_exception());
  }
}

TWebSocket::TWebSocket(TOptions options)
    : fUrl(options.url),
      fPlat_SN(options.platSN),
      fConnectionData(fmt::format(R"({{"action":"10002","preposeCode":"{}"}})", options.platSN)),
      fHeartBeatData(fmt::format(R"({{"action":"10003","preposeCode":"{}"}})", options.platSN)) {
  try {
    fImpl = std::make_unique<TImpl>(*this, std::move(options));
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.WSInitialize Err - {}", e.what()));
  }
}

TWebSocket::~TWebSocket() {
  try {
    fImpl.reset();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.WSUnInitialize Err - {}", e.what()));
  }
}

void TWebSocket::Start() {
  try {
    std::lock_guard lock(fLockObject);
    fByHand = false;
    if (fImpl) fImpl->Activate();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.Start Err - {}", e.what()));
  }
}

void TWebSocket::Stop() {
  try {
    std::lock_guard lock(fLockObject);
    fByHand = true;
    if (fImpl) fImpl->Deactivate();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.Stop Err - {}", e.what()));
  }
}

bool TWebSocket::WS_WriteData(const std::string& AMsg) {
  if (AMsg.empty()) return false;
  return WS_WriteBatch(std::span<const std::string>(&AMsg, 1)) == 1;
}

std::size_t TWebSocket::WS_WriteBatch(std::span<const std::string> texts) {
  try {
    std::lock_guard lock(fLockObject);
    if (texts.empty() || texts.front().empty()) return 0;
    if (!fImpl) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fSgcWebSocketClient不存在 msg:{}", texts.front()));
      return 0;
    }
    if (!fWSConnected) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fWSConnected 为False msg:{}", texts.front()));
      return 0;
    }
    // The outcome of every text, filled in on the client's thread and read here, under its lock.
    struct TOutcome {
      explicit TOutcome(std::size_t n) : ok(n, false), left(n) {}
      std::mutex lock;
      std::condition_variable known;  // `left` reached 0
      std::vector<bool> ok;
      std::size_t left;
    };
    auto outcome = std::make_shared<TOutcome>(texts.size());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> copies(texts.begin(), texts.end());
    fImpl->WriteBatch(
        std::move(copies),
        [outcome](std::size_t index, bool ok) {
          std::lock_guard guard(outcome->lock);
          outcome->ok[index] = ok;
          if (--outcome->left == 0) outcome->known.notify_all();
        },
        cancel);
    const auto allKnown = [&outcome] { return outcome->left == 0; };
    std::unique_lock waitLock(outcome->lock);
    if (!outcome->known.wait_for(waitLock, fImpl->Timeout(), allKnown)) {
      // The platform does not take the batch in time. What was written stays written: the texts not
      // yet started are given up, and the connection is closed and made again, which ends the one
      // being written (a frame cut short is no message to the platform). Their outcomes follow at
      // once on the client's thread; the wait for them is bounded all the same.
      cancel->store(true);
      waitLock.unlock();
      fImpl->Deactivate();
      fImpl->Activate();
      waitLock.lock();
      outcome->known.wait_for(waitLock, fImpl->Timeout(), allKnown);
      std::size_t written = 0;
      while (written < outcome->ok.size() && outcome->ok[written]) ++written;
      waitLock.unlock();
      LogSys(fmt::format("WS-发送信息 Err - write timed out, {} of {} texts written", written, texts.size()));
      if (written > 0) fLastSendTime = NowDateTime(fImpl->Clock());
      return written;
    }
    std::size_t written = 0;
    while (written < outcome->ok.size() && outcome->ok[written]) ++written;
    waitLock.unlock();
    if (written < outcome->ok.size()) LogSys("WS-发送信息 Err - the connection closed before the text was written");
    if (written > 0) fLastSendTime = NowDateTime(fImpl->Clock());
    return written;
  } catch (const std::exception& e) {
    LogSys(fmt::format("WS-发送信息 Err - {}", e.what()));
    return 0;
  }
}

}  // namespace vantrel
