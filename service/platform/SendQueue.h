// The send queue to the platform (WSSendQueue) and the replies that go into it. Producers on any
// thread call ResponseToPlat; the send worker alone takes texts out, holding the queue lock for its
// whole send step (queue lock → the WebSocket client's lock; producers take only the queue lock).
// One queue per process, made by main before the application core.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel {

class TWSSendQueue {
 public:
  TWSSendQueue() = default;
  TWSSendQueue(const TWSSendQueue&) = delete;
  TWSSendQueue& operator=(const TWSSendQueue&) = delete;

  // This service's prepose code, written into every reply (set once the run parameters are read).
  void SetPreposeCode(std::string code);
  std::string PreposeCode() const;

  // Answers the platform: queues the reply when AAction is longer than 19 characters; shorter
  // names are the service's own commands and are only logged as not forwarded. True unless it
  // failed; a data text that is not JSON sends nothing and still gives true.
  bool ResponseToPlat(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                      const std::string& AData);
  // The compacted reply {"action","code","msg"[,"data"],"preposeCode"}; empty when AData is given
  // and is not JSON.
  std::string BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                const std::string& AData) const;
  // Appends one text (nothing when it is empty or the service is closing).
  void WriteWSQueue(const std::string& AMsg);

  // The consumer's side. The lock is re-entrant so the consumer can hold it across its whole step.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(fLock); }
  std::optional<std::string> TakeHead();
  std::size_t Count() const;

 private:
  mutable std::recursive_mutex fLock;  // guards fQueue
  std::deque<std::string> fQueue;
  mutable std::mutex fCodeLock;  // guards fPreposeCode
  std::string fPreposeCode;
};

// The process-wide queue (set by main; null in tests that make their own).
extern TWSSendQueue* WSSendQueue;

}  // namespace vantrel
