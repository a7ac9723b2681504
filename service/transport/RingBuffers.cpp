#include "service/transport/RingBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantrel {

namespace {

std::int32_t StoredLocked(const TRBInfo& info) {
  if (info.HeadIndex < 0) return 0;
  if (info.Position >= info.HeadIndex) return info.Position - info.HeadIndex + 1;
  return info.BufferLen - info.HeadIndex + info.Position + 1;
}

std::int32_t SetBufferSizeLocked(TRBInfo& info, std::int32_t len) {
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

// How many bytes at the end of a window with no start marker may be the beginning of a message
// whose rest has not arrived yet (FF or FF FF of an envelope head, 68 of a frame). They are kept
// rather than dropped with the junk before them, or the message they begin would be lost.
std::int32_t PartialMarker(const std::uint8_t* window, std::int32_t n, std::uint8_t marker, bool pair) {
  if (pair) {
    if (window[n - 1] != marker) return 0;
    return window[n - 2] == marker ? 2 : 1;
  }
  if (window[n - 2] == marker) return 2;
  return window[n - 1] == marker ? 1 : 0;
}

}  // namespace

// --- TCustomRingBuffer ---

void TCustomRingBuffer::Init(TRBInfo& info, std::int32_t bufferLen) {
  std::lock_guard lock(info.RTLCS);
  info.HeadIndex = info.Position = -1;
  info.Buffer.reset(bufferLen > 0 ? new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bufferLen)]() : nullptr);
  info.BufferLen = info.Buffer ? bufferLen : 0;
}

void TCustomRingBuffer::FreeInfo(TRBInfo& info) {
  std::lock_guard lock(info.RTLCS);
  if (info.Budget != nullptr) info.Budget->Give(info.BufferLen);
  info.Budget = nullptr;
  info.Buffer.reset();
  info.BufferLen = 0;
  info.HeadIndex = info.Position = -1;
}

std::int32_t TCustomRingBuffer::Write(TRBInfo& info, const std::uint8_t* data, std::int32_t len, bool autoEnlarge) {
  if (len <= 0) return 0;
  std::lock_guard lock(info.RTLCS);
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
  std::lock_guard lock(info.RTLCS);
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
  std::lock_guard lock(info.RTLCS);
  info.HeadIndex = info.Position = -1;
  if (info.Buffer) std::memset(info.Buffer.get(), 0, static_cast<std::size_t>(info.BufferLen));
}

std::int32_t TCustomRingBuffer::GetDataSize(TRBInfo& info) {
  std::lock_guard lock(info.RTLCS);
  return StoredLocked(info);
}

std::int32_t TCustomRingBuffer::GetBufferSize(TRBInfo& info) {
  std::lock_guard lock(info.RTLCS);
  return info.BufferLen;
}

std::int32_t TCustomRingBuffer::SetBufferSize(TRBInfo& info, std::int32_t len) {
  std::lock_guard lock(info.RTLCS);
  return SetBufferSizeLocked(info, len);
}

void TCustomRingBuffer::AttachBudget(TRBInfo& info, TRingBudget* budget) {
  std::lock_guard lock(info.RTLCS);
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

// --- TMRingBuffer ---

namespace {

// Index of the first "BR-" that starts before `end` and lies whole within the `n` bytes, or -1.
std::int32_t FindRegistrationText(const std::uint8_t* window, std::int32_t end, std::int32_t n) {
  for (std::int32_t i = 0; i < end && i + 2 < n; ++i) {
    if (window[i] == 'B' && window[i + 1] == 'R' && window[i + 2] == '-') return i;
  }
  return -1;
}

// How many bytes at the end of a window with no "BR-" are its beginning ("B" or "BR"), kept like
// a trailing FF so that an announcement whose first bytes close a chunk of junk is not lost.
std::int32_t PartialRegistrationStart(const std::uint8_t* window, std::int32_t n) {
  if (window[n - 1] == 'B') return 1;
  return window[n - 2] == 'B' && window[n - 1] == 'R' ? 2 : 0;
}

bool IsLineEnd(std::uint8_t b) { return b == '\r' || b == '\n'; }

// The length of the registration text at the start of the window when a line end closes it within
// its first `end` bytes (the line-end bytes belong to it), or 0.
std::int32_t TextToLineEnd(const std::uint8_t* window, std::int32_t end) {
  std::int32_t i = 0;
  while (i < end && !IsLineEnd(window[i])) ++i;
  if (i == end) return 0;
  while (i < end && IsLineEnd(window[i])) ++i;
  return i;
}

// A registration needs six fields (serial number first, gateway ID sixth). Counted by their ";"
// separators: two in a row or a trailing one also make a field, as the handler splits them.
constexpr std::int32_t kRegistrationFields = 6;

bool HasAllRegistrationFields(const std::uint8_t* text, std::int32_t len) {
  return std::count(text, text + len, std::uint8_t{';'}) >= kRegistrationFields - 1;
}

}  // namespace

bool TMRingBuffer::WriteEx(const std::uint8_t* data, std::int32_t len) noexcept {
  try {
    return Push(data, len) == len;
  } catch (...) {
    return false;
  }
}

bool TMRingBuffer::ReadEx(std::uint8_t* out, std::int32_t& outLen, bool gateway) noexcept {
  outLen = 0;
  try {
    std::uint8_t window[kWindow];
    const auto drop = [this, &window](std::int32_t count) { return Pop(window, count) == count; };
    const auto take = [&](std::int32_t count) {
      if (Pop(out, count) != count) return false;
      outLen = count;
      return true;
    };
    for (;;) {
      const std::int32_t n = Read(window, kWindow);
      if (n < 12) return n == 6 && window[0] == 0x98 && take(6);  // a meter's registration report
      if (gateway) {
        std::int32_t p = 0;
        while (p + 1 < n - 1 && !(window[p] == 0xFF && window[p + 1] == 0xFF)) ++p;
        const bool marker = p + 1 < n - 1;
        // A registration text runs to its line end, or else to the next envelope, the next
        // registration text (two arriving together) or the end of the window. Bytes before it (the
        // tail FEH an envelope leaves in the ring, stray bytes) are dropped first, so that a gateway
        // announcing itself after traffic is not lost with them.
        const std::int32_t q = FindRegistrationText(window, marker ? p : n, n);
        if (q == 0) {
          const std::int32_t next = FindRegistrationText(window + 3, (marker ? p : n) - 3, n - 3);
          const std::int32_t end = next >= 0 ? next + 3 : marker ? p : n;
          if (const std::int32_t line = TextToLineEnd(window, end); line > 0) return take(line);
          if (end < n) return take(end);
          // Without a line end, a text that runs to the end of the window may have been cut by TCP.
          // Gateways that send none are taken once all six fields are there; a text with fewer
          // waits for the rest, unless it fills the window (so that nothing stalls). A trailing FF
          // or FF FF may be the head of an envelope whose rest is on its way: it stays in the ring.
          if (n < kWindow && !HasAllRegistrationFields(window, n)) return false;
          return take(n - PartialMarker(window, n, 0xFF, true));
        }
        if (q > 0) {
          if (!drop(q)) return false;
          continue;
        }
        if (!marker) {
          // Junk: it goes, and extraction goes on with the bytes behind it, so that one receive
          // leaves at most the start of a message in the ring.
          const std::int32_t kept =
              std::max(PartialMarker(window, n, 0xFF, true), PartialRegistrationStart(window, n));
          if (!drop(n - kept)) return false;
          continue;
        }
        if (p > 0) {
          if (!drop(p)) return false;
          continue;
        }
        if (window[6] != 0xEE) {
          if (!drop(7)) return false;
          continue;
        }
        const std::int32_t length = window[5];
        if (length > 240) {
          if (!drop(6)) return false;
          continue;
        }
        if (n < length + 5) return false;
        return take(length + 5);  // the tail byte after it is dropped by the next call
      }
      std::int32_t p = 0;
      while (p + 1 < n - 1 && window[p] != 0x68) ++p;
      if (p + 1 >= n - 1) {
        if (window[0] == 0x98) return take(n);  // registration report
        if (!drop(n - PartialMarker(window, n, 0x68, false))) return false;
        continue;  // junk, as above
      }
      if (p > 0) {
        // Likewise a registration report followed at once by a frame.
        if (window[0] == 0x98) return take(p);
        if (!drop(p)) return false;
        continue;
      }
      if (window[7] != 0x68) {
        if (!drop(8)) return false;
        continue;
      }
      const std::int32_t length = window[9];
      if (length > 240) {
        if (!drop(10)) return false;
        continue;
      }
      if (n < length + 13) return false;
      if (window[length + 12] != 0x16) {
        if (!drop(length + 13)) return false;
        continue;
      }
      return take(length + 13);
    }
  } catch (...) {
    outLen = 0;
    return false;
  }
}

// --- TMemoryRings ---

namespace {

// Empties a ring and gives back a block that grew beyond the initial size, so that a free slot
// holds no more than a new one would.
void ResetRing(TMRingBuffer& ring) {
  ring.Clear();
  if (ring.GetBufferSize() != TMemoryRingBuffer::kDefaultSize) ring.SetBufferSize(TMemoryRingBuffer::kDefaultSize);
}

}  // namespace

TMemoryRings::TMemoryRings(TClock& clock) : fClock(clock) {}

TMemoryRings::~TMemoryRings() {
  std::lock_guard lock(FSCl);
  FActive = false;
  FRings.clear();
  fIndex.clear();
  fFree.clear();
}

TMRingBuffer* TMemoryRings::AddLocked(TLinkHandle linkHandle) {
  if (const auto it = fIndex.find(linkHandle); it != fIndex.end()) {
    TSlot& slot = FRings[it->second];
    slot.iLastUseTime = Now();
    return slot.FMRingBuffer.get();
  }
  std::size_t index;
  if (!fFree.empty()) {
    index = *fFree.begin();
    fFree.erase(fFree.begin());
    // A slot released while its ring still held bytes (an idle release) must not hand them to the
    // next connection, nor a large block.
    ResetRing(*FRings[index].FMRingBuffer);
  } else {
    TSlot slot;
    slot.FMRingBuffer = std::make_unique<TMRingBuffer>();
    slot.FMRingBuffer->AttachBudget(&fBudget);
    FRings.push_back(std::move(slot));
    index = FRings.size() - 1;
  }
  TSlot& slot = FRings[index];
  slot.iLinkHandle = linkHandle;
  slot.iLastUseTime = Now();
  fIndex.emplace(linkHandle, index);
  return slot.FMRingBuffer.get();
}

TMRingBuffer* TMemoryRings::add(TLinkHandle linkHandle) {
  if (linkHandle == 0) return nullptr;
  try {
    std::lock_guard lock(FSCl);
    if (!FActive) return nullptr;
    return AddLocked(linkHandle);
  } catch (...) {
    return nullptr;
  }
}

bool TMemoryRings::del(TLinkHandle linkHandle) {
  if (linkHandle == 0) return false;
  std::lock_guard lock(FSCl);
  if (!FActive) return false;
  const auto it = fIndex.find(linkHandle);
  if (it == fIndex.end()) return false;
  TSlot& slot = FRings[it->second];
  slot.iLinkHandle = 0;
  slot.iLastUseTime = 0;
  ResetRing(*slot.FMRingBuffer);
  fFree.insert(it->second);
  fIndex.erase(it);
  return true;
}

std::size_t TMemoryRings::Count() const {
  std::lock_guard lock(FSCl);
  return FRings.size();
}

TMRingBuffer* TMemoryRings::Find(TLinkHandle linkHandle) {
  std::lock_guard lock(FSCl);
  if (!FActive) return nullptr;
  const auto it = fIndex.find(linkHandle);
  if (it == fIndex.end()) return nullptr;
  TSlot& slot = FRings[it->second];
  slot.iLastUseTime = Now();
  return slot.FMRingBuffer.get();
}

bool TMemoryRings::WriteEx(TLinkHandle linkHandle, const std::uint8_t* data, std::int32_t len) {
  if (linkHandle == 0) return false;
  TMRingBuffer* ring = Find(linkHandle);
  if (ring == nullptr) ring = add(linkHandle);
  const bool stored = ring != nullptr && ring->WriteEx(data, len);
  if (stored && fRefusing.load(std::memory_order_relaxed)) fRefusing.store(false);
  return stored;
}

void TMemoryRings::SetHeldMax(std::size_t bytes) noexcept {
  fBudget.max.store(static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
}

std::size_t TMemoryRings::HeldMax() const noexcept { return static_cast<std::size_t>(fBudget.max.load()); }

std::size_t TMemoryRings::HeldBytes() const noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(fBudget.held.load(), 0));
}

std::int32_t TMemoryRings::DataSize(TLinkHandle linkHandle) {
  if (linkHandle == 0) return 0;
  TMRingBuffer* ring = Find(linkHandle);
  return ring != nullptr ? ring->GetDataSize() : 0;
}

bool TMemoryRings::ReadEx(TLinkHandle linkHandle, std::uint8_t* out, std::int32_t& outLen, bool gateway) {
  outLen = 0;
  if (linkHandle == 0) return false;
  TMRingBuffer* ring = Find(linkHandle);
  return ring != nullptr && ring->ReadEx(out, outLen, gateway);
}

bool TMemoryRings::kick() {
  std::lock_guard lock(FSCl);
  if (!FActive) return false;
  const std::int64_t now = Now();
  const std::int64_t limit = std::chrono::nanoseconds(kIdleRelease).count();
  for (std::size_t i = 0; i < FRings.size(); ++i) {
    TSlot& slot = FRings[i];
    // Whole seconds, strictly more than the limit.
    const std::int64_t idleSeconds = (now - slot.iLastUseTime) / 1'000'000'000;
    if (idleSeconds * 1'000'000'000 > limit) {
      if (slot.iLinkHandle != 0) {
        fIndex.erase(slot.iLinkHandle);
        fFree.insert(i);
        slot.iLinkHandle = 0;
      }
      slot.iLastUseTime = now;
    }
  }
  return true;
}

}  // namespace vantrel
