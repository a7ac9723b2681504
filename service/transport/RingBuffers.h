// Per-connection ring buffers and the extraction of whole messages from a TCP byte stream.
//
// TCustomRingBuffer works on a TRBInfo under the record's own lock; TMemoryRingBuffer is one ring as
// an object and TMRingBuffer adds WriteEx/ReadEx (append a received chunk; take the next whole
// envelope, device frame or registration message out, resynchronising on stray bytes).
// TMemoryRings maps the link handles of one port to rings: the gateway port's table (GRBuf_Gateway in
// the logs) and the device port's (GRBuf_Device), made by main for the run and handed to the ports.
//
// Threads: every operation may be called from any thread. One connection's ring is written and read
// by that connection's events, which arrive one after another; `del` and `kick` may run on other
// threads. Rings live as long as their table, so a ring found by a look-up stays valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <set>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Types.h"

namespace vantrel {

// The bytes of ring blocks that several rings (one port's) hold together, and the most they may
// (0: no bound). A ring takes from it before its block grows and gives back when it shrinks or
// goes; a growth past the bound does not happen (the write is refused in part).
struct TRingBudget {
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> max{0};
  // Takes `bytes` when they fit within max (always when unbounded, or when `force`).
  bool Take(std::int64_t bytes, bool force = false) noexcept;
  void Give(std::int64_t bytes) noexcept { held.fetch_sub(bytes, std::memory_order_relaxed); }
};

// The state of one ring. Empty exactly when HeadIndex = Position = -1.
struct TRBInfo {
  std::mutex RTLCS;
  std::int32_t HeadIndex = -1;
  std::int32_t Position = -1;
  std::int32_t BufferLen = 0;
  std::unique_ptr<std::uint8_t[]> Buffer;
  TRingBudget* Budget = nullptr;  // counts BufferLen; null: none
};

enum class TRBReadStyle { rsCat, rsCopy };

class TCustomRingBuffer {
 public:
  TCustomRingBuffer() = delete;
  static void Init(TRBInfo& info, std::int32_t bufferLen);
  static void FreeInfo(TRBInfo& info);
  static std::int32_t Write(TRBInfo& info, const std::uint8_t* data, std::int32_t len, bool autoEnlarge);
  static std::int32_t Read(TRBInfo& info, std::uint8_t* data, std::int32_t len, TRBReadStyle style);
  static void Clear(TRBInfo& info);
  static std::int32_t GetDataSize(TRBInfo& info);
  static std::int32_t GetBufferSize(TRBInfo& info);
  static std::int32_t SetBufferSize(TRBInfo& info, std::int32_t len);
  // Counts the ring's block in `budget` from now on (whatever its size), until FreeInfo.
  static void AttachBudget(TRBInfo& info, TRingBudget* budget);
};

class TMemoryRingBuffer {
 public:
  static constexpr std::int32_t kDefaultSize = 512;

  explicit TMemoryRingBuffer(std::int32_t bufferLen = kDefaultSize);
  virtual ~TMemoryRingBuffer();
  TMemoryRingBuffer(const TMemoryRingBuffer&) = delete;
  TMemoryRingBuffer& operator=(const TMemoryRingBuffer&) = delete;

  std::int32_t Push(const std::uint8_t* data, std::int32_t len);
  std::int32_t Pop(std::uint8_t* data, std::int32_t len);   // take out
  std::int32_t Read(std::uint8_t* data, std::int32_t len);  // copy, ring unchanged
  std::int32_t GetDataSize();
  std::int32_t GetBufferSize();
  std::int32_t SetBufferSize(std::int32_t len);
  void Clear();
  bool AutoEnlarge() const { return FAutoEnlarge; }
  void SetAutoEnlarge(bool on) { FAutoEnlarge = on; }
  void AttachBudget(TRingBudget* budget) { TCustomRingBuffer::AttachBudget(FRBInfo, budget); }

 protected:
  TRBInfo FRBInfo;
  bool FAutoEnlarge = true;
};

class TMRingBuffer final : public TMemoryRingBuffer {
 public:
  // Largest message ReadEx returns, and the window it examines per pass.
  static constexpr std::int32_t kWindow = 512;

  using TMemoryRingBuffer::TMemoryRingBuffer;

  // Appends all `len` bytes; false when they could not all be stored.
  bool WriteEx(const std::uint8_t* data, std::int32_t len) noexcept;
  // Takes the next whole message out into `out` (which must hold kWindow bytes) and sets `outLen`;
  // false with `outLen` 0 when the ring holds no whole message yet. `gateway` selects envelopes and
  // registration texts; otherwise device frames and registration reports. A registration text runs
  // to its line end; one without a line end is taken once it has six fields or is ended by the next
  // message. Stray bytes are dropped on the way, window after window, so once it returns false the
  // ring holds at most the start of one message (fewer than kWindow bytes).
  bool ReadEx(std::uint8_t* out, std::int32_t& outLen, bool gateway) noexcept;
};

// The ring table of one port.
class TMemoryRings {
 public:
  static constexpr std::chrono::seconds kIdleRelease{630};

  explicit TMemoryRings(TClock& clock = SystemClock());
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
  TMRingBuffer* AddLocked(TLinkHandle linkHandle);
  std::int64_t Now() const { return fClock.Steady().time_since_epoch().count(); }

  TClock& fClock;
  TRingBudget fBudget;              // outlives the rings, declared before them
  std::atomic<bool> fRefusing{false};
  mutable std::mutex FSCl;  // guards everything below
  bool FActive = true;
  std::vector<TSlot> FRings;
  std::unordered_map<TLinkHandle, std::size_t> fIndex;  // bound handle -> slot
  std::set<std::size_t> fFree;                          // free slots, lowest first
};

}  // namespace vantrel
