// TMRingBuffer: a connection's ring with the extraction of whole messages from the TCP byte stream:
// WriteEx appends a received chunk; ReadEx takes the next whole envelope, device frame or
// registration message out, resynchronising on stray bytes.
//
// Threads: as its ring (any thread); one connection's ring is written and read by that
// connection's events, which arrive one after another.
#pragma once

#include <cstdint>

#include "service/transport/RingBuffer.h"

namespace vantrel {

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

}  // namespace vantrel
