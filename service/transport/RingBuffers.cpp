#include "service/transport/RingBuffers.h"

#include <algorithm>

namespace vantrel {

namespace {

// Empties a ring and gives back a block that grew beyond the initial size, so that a free slot
// holds no more than a new one would.
void ResetRing(TMRingBuffer& ring) {
  // Cleared first, so that the resize has no old bytes to carry over.
  ring.Clear();
  if (ring.GetBufferSize() != TMemoryRingBuffer::kDefaultSize) ring.SetBufferSize(TMemoryRingBuffer::kDefaultSize);
}

}  // namespace

TMemoryRings::TMemoryRings(TClock& clock) : fClock(clock) {}

TMemoryRings::~TMemoryRings() {
  TLockGuard lock(FSCl);
  FActive = false;
  FRings.clear();
  fIndex.clear();
  fFree.clear();
}

// Caller holds FSCl. A handle that already has a slot gets its existing ring back with the
// contents untouched, so adding twice is harmless.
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
    // The vector may move its slots when it grows, but the ring objects stay in place behind their
    // unique_ptr, so pointers handed out earlier remain valid.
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
    TLockGuard lock(FSCl);
    if (!FActive) return nullptr;
    return AddLocked(linkHandle);
  } catch (...) {
    return nullptr;
  }
}

bool TMemoryRings::del(TLinkHandle linkHandle) {
  if (linkHandle == 0) return false;
  TLockGuard lock(FSCl);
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
  TLockGuard lock(FSCl);
  return FRings.size();
}

TMRingBuffer* TMemoryRings::Find(TLinkHandle linkHandle) {
  TLockGuard lock(FSCl);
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
  // The flag is tested before it is cleared, so that ordinary writes do not store to a variable
  // shared by all links.
  if (stored && fRefusing.load(std::memory_order_relaxed)) fRefusing.store(false);
  return stored;
}

void TMemoryRings::SetHeldMax(std::size_t bytes) noexcept {
  // 0 lifts the limit. A lower limit does not shrink rings that exist; it only refuses further
  // growth.
  fBudget.max.store(static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
}

std::size_t TMemoryRings::HeldMax() const noexcept { return static_cast<std::size_t>(fBudget.max.load()); }

std::size_t TMemoryRings::HeldBytes() const noexcept {
  // A negative count would turn into a huge unsigned number, so it is reported as 0.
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
  // Unlike WriteEx, a read creates no ring for an unknown handle.
  TMRingBuffer* ring = Find(linkHandle);
  return ring != nullptr && ring->ReadEx(out, outLen, gateway);
}

bool TMemoryRings::kick() {
  TLockGuard lock(FSCl);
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
