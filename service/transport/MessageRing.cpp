#include "service/transport/MessageRing.h"

#include <algorithm>

namespace vantrel {

namespace {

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

// What one look at the ring's first window decides: wait for more bytes, drop `count` stray bytes
// and look again, or take the `count` bytes of a whole message.
struct TStep {
  enum Kind { Wait, Drop, Take } kind = Wait;
  std::int32_t count = 0;
};

constexpr TStep Wait() { return {TStep::Wait, 0}; }
constexpr TStep Drop(std::int32_t count) { return {TStep::Drop, count}; }
constexpr TStep Take(std::int32_t count) { return {TStep::Take, count}; }

// A registration text at the start of a gateway's window (`end`: where the next envelope starts,
// or the window's end).
TStep RegistrationTextStep(const std::uint8_t* window, std::int32_t n, std::int32_t end) {
  const std::int32_t next = FindRegistrationText(window + 3, end - 3, n - 3);
  if (next >= 0) end = next + 3;
  if (const std::int32_t line = TextToLineEnd(window, end); line > 0) return Take(line);
  if (end < n) return Take(end);
  // Without a line end, a text that runs to the end of the window may have been cut by TCP.
  // Gateways that send none are taken once all six fields are there; a text with fewer
  // waits for the rest, unless it fills the window (so that nothing stalls). A trailing FF
  // or FF FF may be the head of an envelope whose rest is on its way: it stays in the ring.
  if (n < TMRingBuffer::kWindow && !HasAllRegistrationFields(window, n)) return Wait();
  return Take(n - PartialMarker(window, n, 0xFF, true));
}

// The gateway port's window of `n` (at least 12) bytes: envelopes and registration texts.
TStep GatewayStep(const std::uint8_t* window, std::int32_t n) {
  std::int32_t p = 0;
  while (p + 1 < n - 1 && !(window[p] == 0xFF && window[p + 1] == 0xFF)) ++p;
  const bool marker = p + 1 < n - 1;
  // A registration text runs to its line end, or else to the next envelope, the next
  // registration text (two arriving together) or the end of the window. Bytes before it (the
  // tail FEH an envelope leaves in the ring, stray bytes) are dropped first, so that a gateway
  // announcing itself after traffic is not lost with them.
  const std::int32_t q = FindRegistrationText(window, marker ? p : n, n);
  if (q == 0) return RegistrationTextStep(window, n, marker ? p : n);
  if (q > 0) return Drop(q);
  if (!marker) {
    // Junk: it goes, and extraction goes on with the bytes behind it, so that one receive
    // leaves at most the start of a message in the ring.
    return Drop(n - std::max(PartialMarker(window, n, 0xFF, true), PartialRegistrationStart(window, n)));
  }
  if (p > 0) return Drop(p);
  if (window[6] != 0xEE) return Drop(7);
  const std::int32_t length = window[5];
  if (length > 240) return Drop(6);
  if (n < length + 5) return Wait();
  return Take(length + 5);  // the tail byte after it is dropped by the next call
}

// The device port's window of `n` (at least 12) bytes: frames and registration reports.
TStep DeviceStep(const std::uint8_t* window, std::int32_t n) {
  std::int32_t p = 0;
  while (p + 1 < n - 1 && window[p] != 0x68) ++p;
  if (p + 1 >= n - 1) {
    if (window[0] == 0x98) return Take(n);  // registration report
    return Drop(n - PartialMarker(window, n, 0x68, false));  // junk, as above
  }
  if (p > 0) {
    // Likewise a registration report followed at once by a frame.
    if (window[0] == 0x98) return Take(p);
    return Drop(p);
  }
  if (window[7] != 0x68) return Drop(8);
  const std::int32_t length = window[9];
  if (length > 240) return Drop(10);
  if (n < length + 13) return Wait();
  if (window[length + 12] != 0x16) return Drop(length + 13);
  return Take(length + 13);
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
    for (;;) {
      const std::int32_t n = Read(window, kWindow);
      TStep step;
      if (n < 12) {
        if (!(n == 6 && window[0] == 0x98)) return false;
        step = Take(6);  // a meter's registration report
      } else {
        step = gateway ? GatewayStep(window, n) : DeviceStep(window, n);
      }
      if (step.kind == TStep::Wait) return false;
      if (step.kind == TStep::Drop) {
        if (Pop(window, step.count) != step.count) return false;
        continue;
      }
      if (Pop(out, step.count) != step.count) return false;
      outLen = step.count;
      return true;
    }
  } catch (...) {
    outLen = 0;
    return false;
  }
}

}  // namespace vantrel
