#include "service/transport/RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantrel {

namespace {

std::int32_t StoredLocked(const TRBInfo& info) REQUIRES(info.RTLCS) {
  if (info.HeadIndex < 0) return 0;
  if (info.Position >= info.HeadIndex) return info.Position - info.HeadIndex + 1;
  return info.BufferLen - info.HeadIndex + info.Position + 1;
}

std::int32_t SetBufferSizeLocked(TRBInfo& info, std::int32_t len) REQUIRES(info.RTLCS) {
  if (len == info.BufferLen || len <= 0) return info.BufferLen;
  const std::int64_t growth = static_cast<std::int64_t>(len) - info.BufferLen;
  if (info.Budget != nullptr && growth > 0 && !info.Budget->Take(growth)) return info.BufferLen;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(len)]());
  if (!block) {
    if (info.Budget != nullptr && growth > 0) info.Budget->Give(growth);
    return info.BufferLen;
  }
  if (info.Budget != nullptr && growth < 0) info.Budget->Give(-growth);
  const std::int32_t stored = StoredLocked(info);
  const std::int32_t count = std::min(stored, len);
  if (count > 0) {
    const std::int32_t first = std::min(count, info.BufferLen - info.HeadIndex);
    std::memcpy(block.get(), info.Buffer.get() + info.HeadIndex, static_cast<std::size_t>(first));
    if (count > first) std::memcpy(block.get() + first, info.Buffer.get(), static_cast<std::size_t>(count - first));
    info.HeadIndex = 0;
    info.Position = count - 1;
  } else {
    info.HeadIndex = info.Position = -1;
  }
  info.Buffer = std::move(block);
  info.BufferLen = len;
  return len;
}

}  // namespace

void TCustomRingBuffer::Init(TRBInfo& info, std::int32_t bufferLen) {
  TLockGuard lock(info.RTLCS);
  info.HeadIndex = info.Position = -1;
  info.Buffer.reset(bufferLen > 0 ? new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bufferLen)]() : nullptr);
  info.BufferLen = info.Buffer ? bufferLen : 0;
}

void TCustomRingBuffer::FreeInfo(TRBInfo& info) {
  TLockGuard lock(info.RTLCS);
  if (info.Budget != nullptr) info.Budget->Give(info.BufferLen);
  info.Budget = nullptr;
  info.Buffer.reset();
  info.BufferLen = 0;
  info.HeadIndex = info.Position = -1;
}

std::int32_t TCustomRingBuffer::Write(TRBInfo& info, const std::uint8_t* data, std::int32_t len, bool autoEnlarge) {
  if (len <= 0) return 0;
  TLockGuard lock(info.RTLCS);
  std::int32_t freeSize = info.BufferLen - StoredLocked(info);
  if (autoEnlarge && len >= freeSize) {
    const std::int32_t before = info.BufferLen;
    // Capped so that the size stays a 32-bit count; a write that large is refused in part.
    const std::int64_t wanted = std::min<std::int64_t>(static_cast<std::int64_t>(len) + 2LL * before, INT32_MAX);
    freeSize += SetBufferSizeLocked(info, static_cast<std::int32_t>(wanted)) - before;
  }
  if (freeSize <= 0) return 0;
  const std::int32_t n = std::min(freeSize, len);
  std::uint8_t* buf = info.Buffer.get();
  const auto copy = [&](std::int32_t to, const std::uint8_t* from, std::int32_t count) {
    std::memcpy(buf + to, from, static_cast<std::size_t>(count));
  };
  if (info.HeadIndex < 0) {
    copy(0, data, n);
    info.HeadIndex = 0;
    info.Position = n - 1;
  } else if (info.Position >= info.HeadIndex && info.HeadIndex == 0) {
    copy(info.Position + 1, data, n);
    info.Position += n;
  } else if (info.Position >= info.HeadIndex) {
    if (info.Position == info.BufferLen - 1) {
      copy(0, data, n);
      info.Position = n - 1;
    } else {
      const std::int32_t tail = info.BufferLen - info.Position - 1;
      if (tail >= len) {
        copy(info.Position + 1, data, n);
        info.Position += n;
      } else {
        copy(info.Position + 1, data, tail);
        copy(0, data + tail, n - tail);
        info.Position = n - tail - 1;
      }
    }
  } else {
    copy(info.Position + 1, data, n);
    info.Position += n;
  }
  return n;
}

std::int32_t TCustomRingBuffer::Read(TRBInfo& info, std::uint8_t* data, std::int32_t len, TRBReadStyle style) {
  if (len <= 0) return 0;
  TLockGuard lock(info.RTLCS);
  const std::int32_t stored = StoredLocked(info);
  if (stored == 0) return 0;
  const std::int32_t n = std::min(stored, len);
  std::uint8_t* buf = info.Buffer.get();
  const std::int32_t first = std::min(n, info.BufferLen - info.HeadIndex);
  std::memcpy(data, buf + info.HeadIndex, static_cast<std::size_t>(first));
  if (n > first) std::memcpy(data + first, buf, static_cast<std::size_t>(n - first));
  if (style == TRBReadStyle::rsCat) {
    std::memset(buf + info.HeadIndex, 0, static_cast<std::size_t>(first));
    if (n > first) std::memset(buf, 0, static_cast<std::size_t>(n - first));
    if (n == stored) {
      info.HeadIndex = info.Position = -1;
    } else {
      info.HeadIndex = (info.HeadIndex + n) % info.BufferLen;
    }
  }
  return n;
}

void TCustomRingBuffer::Clear(TRBInfo& info) {
  TLockGuard lock(info.RTLCS);
  info.HeadIndex = info.Position = -1;
  if (info.Buffer) std::memset(info.Buffer.get(), 0, static_cast<std::size_t>(info.BufferLen));
}

std::int32_t TCustomRingBuffer::GetDataSize(TRBInfo& info) {
  TLockGuard lock(info.RTLCS);
  return StoredLocked(info);
}

std::int32_t TCustomRingBuffer::GetBufferSize(TRBInfo& info) {
  TLockGuard lock(info.RTLCS);
  return info.BufferLen;
}

std::int32_t TCustomRingBuffer::SetBufferSize(TRBInfo& info, std::int32_t len) {
  TLockGuard lock(info.RTLCS);
  return SetBufferSizeLocked(info, len);
}

void TCustomRingBuffer::AttachBudget(TRBInfo& info, TRingBudget* budget) {
  TLockGuard lock(info.RTLCS);
  if (info.Budget != nullptr) info.Budget->Give(info.BufferLen);
  info.Budget = budget;
  if (budget != nullptr) budget->Take(info.BufferLen, /*force=*/true);
}

bool TRingBudget::Take(std::int64_t bytes, bool force) noexcept {
  std::int64_t current = held.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t bound = max.load(std::memory_order_relaxed);
    if (!force && bound > 0 && current + bytes > bound) return false;
    if (held.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed)) return true;
  }
}

// --- TMemoryRingBuffer ---

TMemoryRingBuffer::TMemoryRingBuffer(std::int32_t bufferLen) { TCustomRingBuffer::Init(FRBInfo, bufferLen); }

TMemoryRingBuffer::~TMemoryRingBuffer() { TCustomRingBuffer::FreeInfo(FRBInfo); }

std::int32_t TMemoryRingBuffer::Push(const std::uint8_t* data, std::int32_t len) {
  return TCustomRingBuffer::Write(FRBInfo, data, len, FAutoEnlarge);
}

std::int32_t TMemoryRingBuffer::Pop(std::uint8_t* data, std::int32_t len) {
  return TCustomRingBuffer::Read(FRBInfo, data, len, TRBReadStyle::rsCat);
}

std::int32_t TMemoryRingBuffer::Read(std::uint8_t* data, std::int32_t len) {
  return TCustomRingBuffer::Read(FRBInfo, data, len, TRBReadStyle::rsCopy);
}

std::int32_t TMemoryRingBuffer::GetDataSize() { return TCustomRingBuffer::GetDataSize(FRBInfo); }
std::int32_t TMemoryRingBuffer::GetBufferSize() { return TCustomRingBuffer::GetBufferSize(FRBInfo); }
std::int32_t TMemoryRingBuffer::SetBufferSize(std::int32_t len) { return TCustomRingBuffer::SetBufferSize(FRBInfo, len); }
void TMemoryRingBuffer::Clear() { TCustomRingBuffer::Clear(FRBInfo); }

}  // namespace vantrel
