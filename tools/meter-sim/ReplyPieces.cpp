// The pieces of one reply on the wire (see ReplyPieces.h).
#include "tools/meter-sim/ReplyPieces.h"

#include <algorithm>

namespace metersim {

namespace {
// Upper end of the draw that sizes the junk. The lower end is 1, so a message sent with junk on
// always has at least one stray byte ahead of it.
constexpr std::uint32_t kMaxJunk = 8;
}  // namespace

// Joins junk and message into one buffer, settles only the piece sizes, then slices the buffer by
// them. At least one piece comes back even for an empty message, and TSimulator's Queue relies on
// that when it reads the first.
std::vector<TPiece> PlanPieces(const peer::TBytes& message, const TTraffic& traffic, TRandom& random) {
  peer::TBytes bytes;
  if (traffic.junk) {
    bytes.resize(random.Between(1, kMaxJunk));
    for (std::uint8_t& b : bytes) {
      b = static_cast<std::uint8_t>(random.Between(0, 255));
      if (b == 0xFF || b == 0x68 || b == 0x98 || b == 0xAA || b == 'B') b = 0x5A;
    }
  }
  bytes.insert(bytes.end(), message.begin(), message.end());

  std::vector<std::size_t> sizes;
  if (traffic.split && bytes.size() > 1) {
    // A third of the total at most: 30 bytes go in pieces of 1 to 10.
    const auto largest = static_cast<std::uint32_t>(std::max<std::size_t>(1, bytes.size() / 3));
    for (std::size_t left = bytes.size(); left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, random.Between(1, largest));
      sizes.push_back(n);
      left -= n;
    }
  } else {
    sizes.push_back(bytes.size());
  }
  if (traffic.bytesPerSecond > 0) {  // cut further into what a slow line carries in 20 ms
    // At 9600 bytes per second a piece holds at most 192 bytes. The minimum of 1 keeps the cutting
    // loop below finite for rates under 50.
    const std::size_t most = std::max<std::size_t>(1, traffic.bytesPerSecond / 50);
    std::vector<std::size_t> cut;
    for (std::size_t n : sizes) {
      for (; n > most; n -= most) cut.push_back(most);
      cut.push_back(n);
    }
    sizes.swap(cut);
  }

  std::vector<TPiece> pieces;
  std::chrono::microseconds after = std::chrono::milliseconds(traffic.replyDelayMs);
  std::size_t at = 0;
  for (const std::size_t n : sizes) {
    TPiece p;
    p.after = after;
    p.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    pieces.push_back(std::move(p));
    if (traffic.bytesPerSecond > 0) {
      // Widened to 64 bits before the multiplication. 192 bytes at 9600 per second put the next
      // piece 20000 microseconds later.
      after += std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 / traffic.bytesPerSecond);
    } else if (traffic.split) {
      after += std::chrono::milliseconds(random.Between(1, 20));
    }
  }
  return pieces;
}

}  // namespace metersim
