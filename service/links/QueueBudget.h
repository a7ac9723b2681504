// TQueueBudget: the bytes of the commands waiting on all the links of one port together (the
// gateway registry's entries: the gateway port; the device registry's: the device port), under one
// bound ([LIMIT] iPortQueueMaxMB). Each link's queue takes a command's bytes before it queues it and
// gives them back when the command leaves (answered, given up, taken away, or the link freed), so
// one platform cannot grow every link of a port to its own bound at once.
//
// Threads: any; atomics only, no lock (a queue takes and gives under its own queue lock, which stays
// a leaf). Shared (std::shared_ptr) by the registry and every entry it made, which may outlive it.
#pragma once

#include <atomic>
#include <cstddef>

namespace vantrel {

class TQueueBudget {
 public:
  // The default bound of a port ([LIMIT] iPortQueueMaxMB).
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} * 1024 * 1024;

  TQueueBudget() = default;
  TQueueBudget(const TQueueBudget&) = delete;
  TQueueBudget& operator=(const TQueueBudget&) = delete;

  // The bound (at least 1); a smaller one than what is held refuses until enough has left.
  void SetMaxBytes(std::size_t n) noexcept { fMax.store(n == 0 ? 1 : n, std::memory_order_relaxed); }
  std::size_t MaxBytes() const noexcept { return fMax.load(std::memory_order_relaxed); }
  // The bytes held now by every link of the port.
  std::size_t Bytes() const noexcept { return fHeld.load(std::memory_order_relaxed); }

  // Takes `n` bytes when they fit under the bound, ending a streak of refusals; false (nothing
  // taken) when they do not.
  bool TryTake(std::size_t n) noexcept;
  void Give(std::size_t n) noexcept { fHeld.fetch_sub(n, std::memory_order_relaxed); }
  // A refusal: true for the first of a streak (the one to log), false for the others.
  bool FirstRefusal() noexcept { return !fRefusing.exchange(true, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> fMax{kDefaultMaxBytes};
  std::atomic<std::size_t> fHeld{0};
  std::atomic<bool> fRefusing{false};
};

}  // namespace vantrel
