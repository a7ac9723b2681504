// TMemoryRings maps the link handles of one port to rings (TMRingBuffer): the gateway port's table
// (GRBuf_Gateway in the logs) and the device port's (GRBuf_Device), made by main for the run and
// handed to the ports. It bounds the bytes its rings hold together and releases idle slots.
//
// Threads: every operation may be called from any thread. One connection's ring is written and read
// by that connection's events, which arrive one after another; `del` and `kick` may run on other
// threads. Rings live as long as their table, so a ring found by a look-up stays valid.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/core/Types.h"
#include "service/transport/MessageRing.h"

namespace vantrel {

// The ring table of one port.
class TMemoryRings {
 public:
  static constexpr std::chrono::seconds kIdleRelease{630};

  explicit TMemoryRings(TClock& clock);
  ~TMemoryRings();
  TMemoryRings(const TMemoryRings&) = delete;
  TMemoryRings& operator=(const TMemoryRings&) = delete;

  // Binds a slot to the link handle and returns its ring, always empty. A handle that already has
  // a slot keeps it. Null for handle 0 or an inactive table.
  TMRingBuffer* add(TLinkHandle linkHandle);
  // Releases the handle's slot, empties its ring and returns the ring to its initial 512 bytes.
  bool del(TLinkHandle linkHandle);
  // Number of slots, free ones included (the table never shrinks).
  std::size_t Count() const;
  // Appends bytes to the handle's ring, binding a slot first when it has none.
  bool WriteEx(TLinkHandle linkHandle, const std::uint8_t* data, std::int32_t len);
  bool ReadEx(TLinkHandle linkHandle, std::uint8_t* out, std::int32_t& outLen, bool gateway);
  // Bytes the handle's ring holds (not yet extracted); 0 when it has none.
  std::int32_t DataSize(TLinkHandle linkHandle);
  // Releases every slot not looked up for more than 630 s (the ring's bytes are kept until the slot
  // is bound again, and then cleared). True when the table is active.
  bool kick();

  // The most bytes the table's rings may hold together (their blocks, free slots' included); 0:
  // no bound. A write that would grow a ring past it is refused: WriteEx returns false.
  void SetHeldMax(std::size_t bytes) noexcept;
  std::size_t HeldMax() const noexcept;
  std::size_t HeldBytes() const noexcept;
  // After WriteEx refused a write: true for the first refusal since a write was last stored, so
  // that a streak of refusals is logged once.
  bool FirstRefusalOfStreak() noexcept { return !fRefusing.exchange(true); }

 private:
  struct TSlot {
    TLinkHandle iLinkHandle = 0;
    std::int64_t iLastUseTime = 0;  // steady nanoseconds
    std::unique_ptr<TMRingBuffer> FMRingBuffer;
  };
  TMRingBuffer* Find(TLinkHandle linkHandle);
  TMRingBuffer* AddLocked(TLinkHandle linkHandle) REQUIRES(FSCl);
  std::int64_t Now() const { return fClock.Steady().time_since_epoch().count(); }

  TClock& fClock;
  TRingBudget fBudget;              // outlives the rings, declared before them
  std::atomic<bool> fRefusing{false};
  mutable TMutex FSCl;
  bool FActive GUARDED_BY(FSCl) = true;
  std::vector<TSlot> FRings GUARDED_BY(FSCl);
  std::unordered_map<TLinkHandle, std::size_t> fIndex GUARDED_BY(FSCl);  // bound handle -> slot
  std::set<std::size_t> fFree GUARDED_BY(FSCl);                          // free slots, lowest first
};

}  // namespace vantrel
