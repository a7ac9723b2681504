// TWSCommThread: the send worker. It runs one send step (TWSSender::SendWSData), which writes the
// texts waiting in the send queue onto the platform's WebSocket, oldest first, as soon as a text is
// queued (it waits on the queue's wake-up, TWSSendQueue::Queued, which the WebSocket client also
// notifies when its link comes up), and every 200 ms besides: the step that drops the texts past
// their age and tries again after a failed write.
//
// Texts are taken from the queue (up to 128 and 64 KiB at a time) under the queue's lock and written
// after the lock is released, together when the link can write several at once, so
// a producer (the WebSocket client's own intake answering a rejection, a connection handler) never
// waits for a write. While the link is down, or when a write fails, the text goes back to the head
// of the queue and waits there with the texts behind it; they leave in order once the link is back.
// What waits is bounded by the queue (count, bytes and age, [WS] iHoldMaxCount / iHoldMaxMB /
// iHoldMaxSeconds). A text the write reported as written is never sent again.
//
// A batch is bounded by bytes as well as by count, so that a platform that reads slowly still takes
// a whole batch within the link's write time-out: a batch cut short (the link gave up on the rest)
// halves the bytes of the next, down to a single text, and each batch written in full doubles them
// again, up to 64 KiB. The link counts the texts written before it gave up as written, so even a
// platform slower than one text per time-out sees every text once and the queue moves on.
//
// Threads: TWSSender::SendWSData on one thread at a time (the worker's): it is the queue's only
// consumer. TWSCommThread as TCyclicThread: made and freed by the core on the service thread;
// IsLive, LoopCount, Pause, Goon from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>
#include <stop_token>
#include <string>

#include "service/core/Clock.h"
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
  // Logs "[WS]发送数据 - 异常 - …" and puts the texts not yet written back at the head.
  void LogFailure(const char* what, std::vector<TQueuedText>& taken, std::size_t& takenWritten);

  TWSSendQueue& fQueue;
  TWSLink fLink;
  const std::size_t fMaxPerCycle;
  bool fHolding = false;  // a failure has been logged and nothing has been written since
  std::size_t fBatchBytes = kMaxBatchBytes;
};

class TWSCommThread final : public TCyclicThread {
 public:
  // The timed step; texts queued leave at once, woken.
  static constexpr std::chrono::milliseconds kCyclePause{200};

  // Starts at once; `paused` is the initial pause flag.
  TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused = false, TClock& clock = SystemClock(),
                std::size_t maxPerCycle = TWSSender::kMaxPerCycle);
  ~TWSCommThread() override;

 private:
  void Cycle(std::stop_token stop) override;
  void Woken(std::stop_token stop) override;
  // One step; when it wrote and texts still wait (a step writes maxPerCycle at most), the worker
  // is woken again at once rather than at the next timed step.
  void Step(std::stop_token stop);

  TWSSendQueue& fQueue;
  TWSSender fSender;
};

}  // namespace vantrel
