/*
 * Reserves bytes with a compare-and-swap loop, so links racing for the last room cannot together
 * overshoot the bound.
 */
#include "service/links/QueueBudget.h"

namespace vantrel {

bool TQueueBudget::TryTake(std::size_t n) noexcept {
  std::size_t held = fHeld.load(std::memory_order_relaxed);
  do {
    const std::size_t max = fMax.load(std::memory_order_relaxed);
    // Testing n first keeps max - n from wrapping below zero; with max 100, held 90 and n 20, 90 >
    // 80 refuses.
    if (n > max || held > max - n) return false;
  } while (!fHeld.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  if (fRefusing.load(std::memory_order_relaxed)) fRefusing.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace vantrel
