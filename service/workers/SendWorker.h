// TWSCommThread: the send worker, and TWSSender: the send step, which writes the texts waiting in
// the send queue onto the platform's WebSocket, oldest first.
//
// With the WebSocket client (a link with a thread of its own: TWSLink::post and writeAsync) the
// texts are written by the thread that owns the connection: every text queued posts a pump to it
// (TWSSendQueue::SetConsumer; posts are gathered while one waits), which takes the queue in order,
// in batches bounded by count and bytes, writes a batch, and takes the next once it is written,
// until the queue is empty or a write fails. The send worker no longer hands batches over: every
// 200 ms it drops the texts past their age and posts a pump again (the retry after a failed write).
// A link without a thread of its own (tests, tools) is written to by the worker itself, woken by
// the queue's wake-up (TWSSendQueue::Queued), as one step (TWSSender::SendWSData).
//
// Texts are taken from the queue (up to 128 and 64 KiB at a time) under the queue's lock and written
// after the lock is released, so a producer (the WebSocket client's own intake answering a
// rejection, a connection handler) never waits for a write. While the link is down, or when a write
// fails, the text goes back to the head of the queue and waits there with the texts behind it; they
// leave in order once the link is back. What waits is bounded by the queue (count, bytes and age,
// [WS] iHoldMaxCount / iHoldMaxMB / iHoldMaxSeconds). A text the write reported as written is never
// sent again.
//
// A batch is bounded by bytes as well as by count, so that a platform that reads slowly still takes
// a whole batch within the link's write time-out: a batch cut short (the link gave up on the rest)
// halves the bytes of the next, down to a single text, and each batch written in full doubles them
// again, up to 64 KiB. The link counts the texts written before it gave up as written, so even a
// platform slower than one text per time-out sees every text once and the queue moves on.
//
// Threads: a TWSSender is used by one thread at a time: the link's own thread (the pump), or the
// worker's (SendWSData); it is the queue's only consumer. TWSCommThread as TCyclicThread: made and
// freed by the core on the service thread; IsLive, LoopCount, Pause, Goon from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <atomic>
#include <span>
#include <vector>
#include <stop_token>
#include <string>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/workers/CyclicThread.h"
#include "service/outbound/SendQueue.h"

namespace vantrel {

// What the send step needs of the WebSocket client.
struct TWSLink {
  std::function<bool()> connected{};                // the link is up
  std::function<bool(const std::string&)> write{};  // true: the text was written
  // Optional: writes several texts in order, returning how many were written from the first. Used
  // in place of `write` when set, so that a busy queue leaves in a few large steps.
  std::function<std::size_t(std::span<const std::string>)> writeBatch{};
  // A link with a thread of its own (the WebSocket client) gives both of these, and is then
  // written to from that thread only. `post` runs a function on the link's thread (and returns at
  // once); `writeAsync`, called on that thread, writes the texts in order and calls `done` once,
  // on that thread, with how many were written from the first, within the link's write time-out.
  std::function<void(std::function<void()>)> post{};
  std::function<void(std::vector<std::string> texts, std::function<void(std::size_t written)> done)> writeAsync{};
};

class TWSSender {
 public:
  // Texts written in one step at most, so that a step that never runs dry still ends, records its
  // cycle and looks at the pause flag. 1 gives one text per step.
  static constexpr std::size_t kMaxPerCycle = 1000;
  // The bytes of a batch at most: they shrink after a batch cut short, down to kMinBatchBytes (at
  // least one text is always taken), and grow again after batches written in full.
  static constexpr std::size_t kMaxBatchBytes = 64 * 1024;
  static constexpr std::size_t kMinBatchBytes = 1024;

  TWSSender(TWSSendQueue& queue, TWSLink link, std::size_t maxPerCycle = kMaxPerCycle);

  // One send step: drops the texts past the age bound, then writes waiting texts in order until the
  // queue is empty, a write fails, `maxPerCycle` were written or a stop is requested. True when at
  // least one text was written. The first failure of a hold is logged ("[WS]发送数据 - 失败 - …" in
  // Business.log and SYS.log); the texts after it wait silently until the link is back.
  bool SendWSData(std::stop_token stop = {});

  // The byte bound of the next batch.
  std::size_t BatchBytes() const { return fBatchBytes; }

  // The two halves of a step, for a link that writes on its own thread (TWSSendPump). TakeBatch:
  // the next batch from the head (up to kBatch texts and the byte bound; empty texts left out).
  // Written: the outcome of a batch, `written` texts of it from the first, `tried` when the link
  // was up: logs each text written and the first failure of a hold, adjusts the byte bound and puts
  // the texts not written back at the head; true when the whole batch was written.
  std::vector<TQueuedText> TakeBatch(std::size_t maxCount = kBatch);
  bool Written(std::vector<TQueuedText>& taken, std::size_t written, bool tried);
  // Logs "[WS]发送数据 - 异常 - …" and puts the texts not yet written back at the head.
  void LogFailure(const char* what, std::vector<TQueuedText>& taken, std::size_t& takenWritten);
  const TWSLink& Link() const { return fLink; }
  TWSSendQueue& Queue() { return fQueue; }

 private:
  // Texts taken from the queue in one go at most (and written together when the link can).
  static constexpr std::size_t kBatch = 128;

  // Writes the texts in order through the link; `done` (0 on entry) becomes how many were written,
  // from the first, also when a write throws.
  // Writes `texts` in order; `done` counts those written from the first. The texts are lent to the
  // link for the call (moved there and back, not copied) and are whole again when it returns.
  void Write(std::vector<TQueuedText>& texts, std::size_t& done);
  // Puts the texts of `taken` after the first `takenWritten` back at the head, in order.
  void PutBackUnwritten(std::vector<TQueuedText>& taken, std::size_t& takenWritten);

  TWSSendQueue& fQueue;
  TWSLink fLink;
  const std::size_t fMaxPerCycle;
  bool fHolding = false;  // a failure has been logged and nothing has been written since
  std::size_t fBatchBytes = kMaxBatchBytes;
};

// The send step on the link's own thread: Wake (any thread) posts Pump to it, once while one is
// posted; Pump takes a batch, hands it to writeAsync and, when it is written in full, takes the
// next; a batch not written in full ends the pump until the next wake (a text queued, the link
// up, the worker's timed retry). Shared by the worker, the queue's consumer and what is posted,
// so a completion that comes after the worker has gone still finds it (and starts nothing more).
class TWSSendPump final : public std::enable_shared_from_this<TWSSendPump> {
 public:
  TWSSendPump(TWSSendQueue& queue, TWSLink link);
  // Any thread: runs Pump on the link's thread soon.
  void Wake();
  // Any thread: no batch is started from now on; waits (at most `wait`) until the one being
  // written has ended, so that what it did not write is back in the queue to be kept. True when
  // none is under way.
  bool Stop(std::chrono::milliseconds wait);

 private:
  void Pump();  // the link's thread
  void SetWriting(bool writing);
  void Done(std::vector<TQueuedText> taken, std::size_t written);  // the link's thread

  TWSSender fSender;
  std::atomic<bool> fPosted{false};   // a Pump is posted and has not begun
  std::atomic<bool> fStopped{false};
  TMutex fWritingLock;  // a leaf
  TCondition fWritingEnded;
  // A batch is with the link; set and cleared on the link's thread.
  bool fWriting GUARDED_BY(fWritingLock) = false;
};

class TWSCommThread final : public TCyclicThread {
 public:
  // The timed step; texts queued leave at once, woken.
  static constexpr std::chrono::milliseconds kCyclePause{200};
  // How long the destructor waits for a batch the link's thread is writing: longer than the
  // WebSocket client takes at most (twice its 10 s write time-out), as the worker waited for its
  // own write before.
  static constexpr std::chrono::milliseconds kStopWait{21000};

  // Starts at once; `paused` is the initial pause flag.
  TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused, TClock& clock,
                std::size_t maxPerCycle = TWSSender::kMaxPerCycle);
  ~TWSCommThread() override;

 private:
  void Cycle(std::stop_token stop) override;
  void Woken(std::stop_token stop) override;
  // One step; when it wrote and texts still wait (a step writes maxPerCycle at most), the worker
  // is woken again at once rather than at the next timed step.
  void Step(std::stop_token stop);

  TWSSendQueue& fQueue;
  TWSSender fSender;                   // a link without a thread of its own
  std::shared_ptr<TWSSendPump> fPump;  // a link with one (TWSLink::post)
};

}  // namespace vantrel
