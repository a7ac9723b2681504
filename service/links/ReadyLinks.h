// TReadyLinks: the links whose next command may leave at once (a command queued on an idle link, a
// command finished by its reply with more waiting, a link bound to a connection while commands
// wait), noted by the links themselves (TCmdQueue's ready notice) and taken by dispatch, which the
// wake-up (Wakeup) calls at once instead of at its next timed pass. A link is noted once until
// dispatch takes it (TCmdQueue::TakeReadyNote), so what waits here is bounded by the registries.
//
// Threads: Note from any thread (the receive threads, the WebSocket intake, the task worker);
// Take from the task worker. One lock, a leaf: nothing else is locked under it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/links/Registries.h"

namespace vantrel {

class TReadyLinks {
 public:
  struct TTaken {
    std::vector<TGatewayItemPtr> gateways;
    std::vector<TDeviceItemPtr> meters;
  };

  // The ready notice of an entry (the registries set it on every entry they make).
  std::function<void()> NoticeFor(const TGatewayItemPtr& gateway);
  std::function<void()> NoticeFor(const TDeviceItemPtr& meter);

  // Everything noted since the last Take, in the order noted; entries gone meanwhile are left out.
  TTaken Take();
  // Notified at every note.
  TWakeup& Wakeup() { return fWakeup; }

 private:
  template <typename T>
  void Note(std::weak_ptr<T> entry);
  // The list an entry of this kind is noted in.
  std::vector<std::weak_ptr<TGatewayItem>>& ListOf(const std::weak_ptr<TGatewayItem>&) REQUIRES(fLock) {
    return fGateways;
  }
  std::vector<std::weak_ptr<TDeviceItem>>& ListOf(const std::weak_ptr<TDeviceItem>&) REQUIRES(fLock) {
    return fMeters;
  }

  TMutex fLock;
  std::vector<std::weak_ptr<TGatewayItem>> fGateways GUARDED_BY(fLock);
  std::vector<std::weak_ptr<TDeviceItem>> fMeters GUARDED_BY(fLock);
  TWakeup fWakeup;
};

}  // namespace vantrel
