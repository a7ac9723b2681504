// The send queue to the platform (WSSendQueue) and the replies that go into it. Producers on any
// thread call ResponseToPlat; the send worker alone takes texts out, a batch at a time under the
// queue lock, and writes them after releasing it, so a producer never waits for a WebSocket write;
// every text queued notifies the queue's wake-up (Queued) and its consumer (SetConsumer: the
// WebSocket client's thread, which then takes and writes what waits). A text
// whose write failed is put back at the head; texts wait here through an outage of the platform's
// link, bounded by count and by bytes (the oldest give way) and by age, every dropped text logged
// with its reason.
// One queue per process, made by main before the application core; what still waits when the
// service stops is kept for the next start (SendQueueFile.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/StopSignal.h"
#include "service/protocol/Command.h"
#include "service/protocol/JsonCanonical.h"

namespace vantrel {

// A text waiting for the platform, with the (steady) time it was queued, for the age bound.
struct TQueuedText {
  std::string text;
  TClock::SteadyTime queuedAt;
};

class TWSSendQueue {
 public:
  // Counts nothing in the metrics and never closes (tests, tools).
  explicit TWSSendQueue(TClock& clock);
  // `closing` raised: nothing more is queued (see WriteWSQueue). The answers and the dropped texts
  // are counted in `metrics`. Both outlive the queue.
  TWSSendQueue(TClock& clock, const TStopSignal& closing, metrics::TServiceMetrics& metrics);
  TWSSendQueue(const TWSSendQueue&) = delete;
  TWSSendQueue& operator=(const TWSSendQueue&) = delete;

  // This service's prepose code, written into every reply (set once the run parameters are read).
  void SetPreposeCode(std::string code);
  std::string PreposeCode() const;

  // Answers the platform: queues the reply when AAction is longer than 19 characters (the
  // platform's numbers; OriginOfAction); shorter names are the service's own commands and are only
  // logged as not forwarded. True unless it failed; a data text that is not JSON sends nothing and
  // still gives true.
  bool ResponseToPlat(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                      const std::string& AData);
  // The same for a command: it is queued when the command came from the platform (its origin),
  // and only logged as not forwarded when it is the service's own.
  bool ResponseToPlat(const TCommand& ACommand, std::int32_t ACode, const std::string& AMsg, const std::string& AData);
  // The same with data whose form is known (a decoded meter reply: TMeterReply::Data).
  bool ResponseToPlat(const TCommand& ACommand, std::int32_t ACode, const std::string& AMsg, TJsonData AData);
  // The compacted reply {"action","code","msg"[,"data"],"preposeCode"}; empty when AData is given
  // and is not JSON.
  std::string BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                const std::string& AData) const;
  // The one writer of the reply: the same text, with data in the canonical form embedded as it is
  // and any other data written through AppendCanonicalJson (the tree only for what it refuses).
  std::string BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                TJsonData AData) const;
  // Appends one text (nothing when it is empty or the service is closing). When that makes more
  // texts, or more bytes, wait than the bounds allow, the oldest are dropped (the new text too when
  // it alone is larger than the byte bound). Notifies Queued.
  void WriteWSQueue(const std::string& AMsg);
  // Notified at every text queued (and by whoever else knows the texts can leave now, such as the
  // WebSocket client when its link comes up).
  TWakeup& Queued() { return fQueued; }
  // Tells that texts can leave now: notifies Queued and calls the consumer. Any thread.
  void NotifyQueued();
  // The function called (on the producer's thread, without the queue's lock) at every text queued
  // and at every NotifyQueued; it must only hand the news on (post it), never write. Empty: none.
  // Any thread; once it returns, the consumer given before is no longer called.
  void SetConsumer(std::function<void()> consumer);

  // The bounds on what waits: at most `maxCount` texts of at most `maxBytes` bytes together, none
  // older than `maxAge`. A zero keeps the bound as it is (the defaults of [WS] iHoldMaxCount,
  // iHoldMaxSeconds and iHoldMaxMB until set). Texts past a smaller count or byte bound are dropped
  // at once (the oldest), each logged.
  void SetHoldLimits(std::size_t maxCount, std::chrono::seconds maxAge, std::size_t maxBytes = 0);

  // The consumer's side (the send worker). TakeOldest removes texts from the head; PutBack returns
  // texts whose write failed to the head, ahead of everything queued meanwhile (the count and byte
  // bounds then apply again, oldest first). DropExpired drops the texts older than the age bound.
  // Up to maxCount texts from the head, and no more than maxBytes of text, but always the head's
  // text when there is one.
  std::vector<TQueuedText> TakeOldest(std::size_t maxCount, std::size_t maxBytes = SIZE_MAX);
  void PutBack(std::vector<TQueuedText> texts);                // in their order, ahead of everything else
  void DropExpired();
  // The head's text alone, for tests and tools.
  std::optional<std::string> TakeHead();
  std::size_t Count() const;
  // The bytes of the texts waiting, as the byte bound counts them.
  std::size_t Bytes() const;
  // How long the head text has waited (the oldest, as texts wait in order); nullopt when none waits.
  std::optional<std::chrono::nanoseconds> OldestAge() const;

 private:
  bool Answer(const std::string& AAction, TCommandOrigin AOrigin, std::int32_t ACode, const std::string& AMsg,
              TJsonData AData);
  enum class TDropReason { Size, Age };  // the count and byte bounds; the age bound
  struct TDroppedText {
    std::string bound;  // the bound that was exceeded, as the log names it
    std::string text;
  };
  using TDropped = std::vector<TDroppedText>;
  // Drops from the head while the bound is exceeded.
  TDropped Trim(TDropReason reason) REQUIRES(fLock);
  // Logs each dropped text to Business.log and SYS.log; called without fLock.
  static void LogDropped(const TDropped& dropped);

  TClock& fClock;
  const TStopSignal* fClosing = nullptr;  // null: never closing
  metrics::TServiceMetrics* fMetrics = nullptr;  // null: nothing counted
  mutable TMutex fLock;
  std::deque<TQueuedText> fQueue GUARDED_BY(fLock);
  std::size_t fBytes GUARDED_BY(fLock) = 0;  // the bytes of fQueue's texts
  std::size_t fMaxCount GUARDED_BY(fLock);
  std::size_t fMaxBytes GUARDED_BY(fLock);
  std::chrono::seconds fMaxAge GUARDED_BY(fLock);
  mutable TMutex fCodeLock;
  std::string fPreposeCode GUARDED_BY(fCodeLock);
  TWakeup fQueued;
  // The consumer; taken under fConsumerLock and called with it held, so that SetConsumer returns
  // only once no call of the one it replaces is under way. A leaf lock: the consumer only posts.
  TMutex fConsumerLock;
  std::function<void()> fConsumer GUARDED_BY(fConsumerLock);
};

}  // namespace vantrel
