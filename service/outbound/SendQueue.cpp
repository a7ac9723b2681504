/*
 * Builds the JSON replies for the platform and holds them in a deque, bounded by count, bytes and
 * age, until the consumer takes them. A reply goes from ResponseToPlat through Answer and
 * BuildPlatResponse to WriteWSQueue, which appends it, trims the queue and notifies. The queue,
 * its byte total and the bounds are guarded by fLock, and the byte total must stay equal to the
 * summed sizes of the queued texts. Trim hands back what it removes, so that its callers log it
 * after releasing the lock.
 */
#include "service/outbound/SendQueue.h"

#include <algorithm>

#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/RunPara.h"
#include "service/protocol/Command.h"
#include "service/protocol/JsonCanonical.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/JsonText.h"

namespace vantrel {

namespace {

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

TWSSendQueue::TWSSendQueue(TClock& clock)
    : fClock(clock),
      fMaxCount(static_cast<std::size_t>(kDefaultWSHoldMaxCount)),
      fMaxBytes(static_cast<std::size_t>(kDefaultWSHoldMaxMB) * 1024 * 1024),
      fMaxAge(kDefaultWSHoldMaxSeconds) {}

TWSSendQueue::TWSSendQueue(TClock& clock, const TStopSignal& closing, metrics::TServiceMetrics& metrics)
    : TWSSendQueue(clock) {
  fClosing = &closing;
  fMetrics = &metrics;
}

// Only the size bounds are applied here; a shorter age takes effect at the next DropExpired.
void TWSSendQueue::SetHoldLimits(std::size_t maxCount, std::chrono::seconds maxAge, std::size_t maxBytes) {
  TDropped dropped;
  {
    TLockGuard lock(fLock);
    if (maxCount > 0) fMaxCount = maxCount;
    if (maxAge.count() > 0) fMaxAge = maxAge;
    if (maxBytes > 0) fMaxBytes = maxBytes;
    // Texts taken over from the last run may exceed a smaller bound.
    dropped = Trim(TDropReason::Size);
  }
  LogDropped(dropped);
}

void TWSSendQueue::SetPreposeCode(std::string code) {
  TLockGuard lock(fCodeLock);
  fPreposeCode = std::move(code);
}

// Returns a copy, under a lock of its own, so building a reply does not wait for work on the
// queue.
std::string TWSSendQueue::PreposeCode() const {
  TLockGuard lock(fCodeLock);
  return fPreposeCode;
}

std::string TWSSendQueue::BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                            const std::string& AData) const {
  return BuildPlatResponse(AAction, ACode, AMsg, TJsonData{AData, false});
}

std::string TWSSendQueue::BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                            TJsonData AData) const {
  // The reply written directly, as the tree below would dump it: data in the canonical form is
  // copied, any other data text written from its parse events (AppendCanonicalJson), with the tree
  // only for a text that repeats a key or is not JSON.
  const auto quoted = [](const std::string& text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw and the reply would be lost.
    return TJson(text).dump(-1, ' ', false, TJson::error_handler_t::replace);
  };
  std::string direct;
  direct.reserve(AData.text.size() + AAction.size() + AMsg.size() + 96);
  direct += R"({"action":)";
  direct += quoted(AAction);
  direct += R"(,"code":)";
  direct += std::to_string(ACode);
  direct += R"(,"msg":)";
  direct += quoted(AMsg);
  bool written = true;
  if (!AData.text.empty()) {
    direct += R"(,"data":)";
    if (AData.canonical) {
      direct += AData.text;
    } else {
      written = AppendCanonicalJson(AData.text, direct);
    }
  }
  // When AppendCanonicalJson refuses the data, whatever is already in the direct text is abandoned
  // and the reply is built again from the tree.
  if (written) {
    direct += R"(,"preposeCode":)";
    direct += TypedByContent(PreposeCode()).dump(-1, ' ', false, TJson::error_handler_t::replace);
    direct += '}';
    return RemoveLineBreaks(direct);
  }

  TJson reply = TJson::object();
  reply["action"] = AAction;
  reply["code"] = ACode;
  reply["msg"] = AMsg;
  if (!AData.text.empty()) {
    auto data = ParseJson(AData.text);
    // The empty result is what WriteWSQueue ignores, so data that is not JSON queues nothing and
    // Answer still returns true.
    if (!data) return {};
    reply["data"] = std::move(*data);
  }
  reply["preposeCode"] = TypedByContent(PreposeCode());
  return RemoveLineBreaks(reply.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

bool TWSSendQueue::ResponseToPlat(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                  const std::string& AData) {
  return Answer(AAction, OriginOfAction(AAction), ACode, AMsg, TJsonData{AData, false});
}

bool TWSSendQueue::ResponseToPlat(const TCommand& ACommand, std::int32_t ACode, const std::string& AMsg,
                                  const std::string& AData) {
  return Answer(ACommand.action, ACommand.origin, ACode, AMsg, TJsonData{AData, false});
}

bool TWSSendQueue::ResponseToPlat(const TCommand& ACommand, std::int32_t ACode, const std::string& AMsg,
                                  TJsonData AData) {
  return Answer(ACommand.action, ACommand.origin, ACode, AMsg, AData);
}

bool TWSSendQueue::Answer(const std::string& AAction, TCommandOrigin AOrigin, std::int32_t ACode,
                          const std::string& AMsg, TJsonData AData) {
  try {
    // Counted before the origin is looked at and before the reply is built, so the service's own
    // commands count too, as does a reply that is then not queued.
    if (fMetrics != nullptr) (ACode == 200 ? fMetrics->answeredOk : fMetrics->answeredFailed).Add();
    if (AOrigin == TCommandOrigin::Platform) {
      WriteWSQueue(BuildPlatResponse(AAction, ACode, AMsg, AData));
    } else {
      LogBusiness(fmt::format("[内部]不转发WS数据 - 编号[{}]", AAction));
    }
    return true;
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("[ResponseToPlat]异常 - {}", e.what()));
    return false;
  }
}

void TWSSendQueue::WriteWSQueue(const std::string& AMsg) {
  if (TStopSignal::Raised(fClosing) || AMsg.empty()) return;
  try {
    TDropped dropped;
    {
      TLockGuard lock(fLock);
      fQueue.push_back({AMsg, fClock.Steady()});
      fBytes += AMsg.size();
      dropped = Trim(TDropReason::Size);
    }
    // Logged from AMsg, which was copied into the queue, not moved. The line comes before those of
    // the dropped texts, also when the new text is itself among them.
    LogBusiness(fmt::format("[WS]写入发送队列 - 成功 - {} ", AMsg));
    LogDropped(dropped);
    // After the line: the consumer's own line about this text comes after it in Business.log.
    NotifyQueued();
  } catch (const std::exception& e) {
    LogBusiness(fmt::format("[WS]写入发送队列 - 异常 - {} - {} ", e.what(), AMsg));
  }
}

void TWSSendQueue::NotifyQueued() {
  fQueued.Notify();
  TLockGuard lock(fConsumerLock);
  if (fConsumer) fConsumer();
}

void TWSSendQueue::SetConsumer(std::function<void()> consumer) {
  TLockGuard lock(fConsumerLock);
  fConsumer = std::move(consumer);
}

// Size applies the count bound first, then the byte bound to what is left. With bounds of 3 texts
// and 100 bytes, five texts of 40 bytes lose two by count; the remaining 120 bytes are still too
// many, so one more goes by bytes and 80 stay.
TWSSendQueue::TDropped TWSSendQueue::Trim(TDropReason reason) {
  TDropped dropped;
  const auto dropHead = [&](const std::string& bound) REQUIRES(fLock) {
    // The size is read before the move, which leaves the text's length unspecified; fBytes would
    // drift otherwise.
    const std::size_t size = fQueue.front().text.size();
    dropped.push_back({bound, std::move(fQueue.front().text)});
    fBytes -= size;
    fQueue.pop_front();
  };
  if (reason == TDropReason::Size) {
    if (fQueue.size() > fMaxCount) {
      const std::string bound = fmt::format("超出保留条数[{}]", fMaxCount);
      while (fQueue.size() > fMaxCount) dropHead(bound);
      if (fMetrics != nullptr) fMetrics->droppedByCount.Add(dropped.size());
    }
    // The loop needs no check for an empty queue: with no texts fBytes is 0, which cannot exceed
    // the bound. This holds only while fBytes is exact.
    if (fBytes > fMaxBytes) {
      // The list already holds the texts dropped by count, so the byte counter gets only the
      // difference: in the example above, 3 - 2 = 1.
      const std::size_t before = dropped.size();
      const std::string bound = fmt::format("超出保留字节[{}]", fMaxBytes);
      while (fBytes > fMaxBytes) dropHead(bound);
      if (fMetrics != nullptr) fMetrics->droppedByBytes.Add(dropped.size() - before);
    }
    return dropped;
  }
  // Texts wait in the order they were queued (a put-back text is older than all behind it), so the
  // expired ones are at the head.
  const TClock::SteadyTime now = fClock.Steady();
  // A text whose age equals the bound exactly stays.
  if (!fQueue.empty() && now - fQueue.front().queuedAt > fMaxAge) {
    const std::string bound = fmt::format("超出保留时长[{}秒]", fMaxAge.count());
    while (!fQueue.empty() && now - fQueue.front().queuedAt > fMaxAge) dropHead(bound);
    if (fMetrics != nullptr) fMetrics->droppedByAge.Add(dropped.size());
  }
  return dropped;
}

void TWSSendQueue::LogDropped(const TDropped& dropped) {
  for (const TDroppedText& d : dropped) {
    const std::string line = fmt::format("[WS]发送数据 - 丢弃 - {} - {} ", d.bound, d.text);
    LogBusiness(line);
    WriteLog(GLogSys, TQLogLevel::llMessage, line);
  }
}

std::vector<TQueuedText> TWSSendQueue::TakeOldest(std::size_t maxCount, std::size_t maxBytes) {
  std::vector<TQueuedText> taken;
  TLockGuard lock(fLock);
  std::size_t n = 0;
  std::size_t bytes = 0;
  while (n < std::min(maxCount, fQueue.size())) {
    const std::size_t size = fQueue[n].text.size();
    // The first text is exempt, so one larger than maxBytes cannot block the queue. For a limit of
    // 100 and sizes 60, 30 and 20, two are taken, as 20 exceeds the 10 left. The min keeps the
    // unsigned subtraction from wrapping after an oversized head: 150 bytes taken leave 0, not a
    // huge number.
    if (n > 0 && size > maxBytes - std::min(bytes, maxBytes)) break;
    bytes += size;
    ++n;
  }
  // Reserved before anything is removed: if the allocation throws, the queue is still whole, and
  // the moves below need no further allocation.
  taken.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    fBytes -= fQueue.front().text.size();
    taken.push_back(std::move(fQueue.front()));
    fQueue.pop_front();
  }
  return taken;
}

// The texts keep their queuedAt, so time spent in failed writes counts towards their age. Being at
// the head, they are the first to go if the queue is now over a size bound. The closing signal is
// not checked and nothing is notified here, so a caller that wants them sent at once must call
// NotifyQueued.
void TWSSendQueue::PutBack(std::vector<TQueuedText> texts) {
  TDropped dropped;
  {
    TLockGuard lock(fLock);
    std::size_t bytes = 0;
    // Summed before the insert below moves the texts out.
    for (const TQueuedText& t : texts) bytes += t.text.size();
    fQueue.insert(fQueue.begin(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    fBytes += bytes;
    dropped = Trim(TDropReason::Size);
  }
  LogDropped(dropped);
}

// The one place where the age bound is applied: neither queueing nor taking checks it, so expired
// texts can still be taken unless this is called first.
void TWSSendQueue::DropExpired() {
  TDropped dropped;
  {
    TLockGuard lock(fLock);
    dropped = Trim(TDropReason::Age);
  }
  LogDropped(dropped);
}

std::optional<std::string> TWSSendQueue::TakeHead() {
  auto head = TakeOldest(1);
  if (head.empty()) return std::nullopt;
  return std::move(head.front().text);
}

std::optional<std::chrono::nanoseconds> TWSSendQueue::OldestAge() const {
  TLockGuard lock(fLock);
  if (fQueue.empty()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fClock.Steady() - fQueue.front().queuedAt);
}

std::size_t TWSSendQueue::Count() const {
  TLockGuard lock(fLock);
  return fQueue.size();
}

std::size_t TWSSendQueue::Bytes() const {
  TLockGuard lock(fLock);
  return fBytes;
}

}  // namespace vantrel
