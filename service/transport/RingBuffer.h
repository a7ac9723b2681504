// One ring buffer of bytes: TCustomRingBuffer works on a TRBInfo under the record's own lock, and
// TMemoryRingBuffer is one ring as an object. A ring grows on demand (its block counted in a
// TRingBudget shared by one port's rings, which bounds their growth together) and is read by
// copying or by taking bytes out.
//
// Threads: every operation may be called from any thread; each locks the ring's own record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/core/Mutex.h"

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
  TMutex RTLCS;
  std::int32_t HeadIndex GUARDED_BY(RTLCS) = -1;
  std::int32_t Position GUARDED_BY(RTLCS) = -1;
  std::int32_t BufferLen GUARDED_BY(RTLCS) = 0;
  std::unique_ptr<std::uint8_t[]> Buffer GUARDED_BY(RTLCS);
  TRingBudget* Budget GUARDED_BY(RTLCS) = nullptr;  // counts BufferLen; null: none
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

}  // namespace vantrel
