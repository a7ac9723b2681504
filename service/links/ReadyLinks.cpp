/*
 * Collects weak references to links under a lock and signals the wake-up; Take empties both lists
 * and returns the entries that still exist.
 */
#include "service/links/ReadyLinks.h"

namespace vantrel {

template <typename T>
void TReadyLinks::Note(std::weak_ptr<T> entry) {
  {
    TLockGuard lock(fLock);
    auto& list = ListOf(entry);
    list.push_back(std::move(entry));
  }
  fWakeup.Notify();
}

std::function<void()> TReadyLinks::NoticeFor(const TGatewayItemPtr& gateway) {
  // Weak, because the entry itself stores this notice and a shared pointer would keep it alive
  // forever.
  return [this, entry = std::weak_ptr<TGatewayItem>(gateway)] { Note(entry); };
}

std::function<void()> TReadyLinks::NoticeFor(const TDeviceItemPtr& meter) {
  return [this, entry = std::weak_ptr<TDeviceItem>(meter)] { Note(entry); };
}

TReadyLinks::TTaken TReadyLinks::Take() {
  std::vector<std::weak_ptr<TGatewayItem>> gateways;
  std::vector<std::weak_ptr<TDeviceItem>> meters;
  {
    TLockGuard lock(fLock);
    // Swapping keeps the lock short; expired entries are sorted out after it is released.
    gateways.swap(fGateways);
    meters.swap(fMeters);
  }
  TTaken taken;
  taken.gateways.reserve(gateways.size());
  taken.meters.reserve(meters.size());
  for (const auto& g : gateways) {
    if (auto entry = g.lock()) taken.gateways.push_back(std::move(entry));
  }
  for (const auto& m : meters) {
    if (auto entry = m.lock()) taken.meters.push_back(std::move(entry));
  }
  return taken;
}

}  // namespace vantrel
