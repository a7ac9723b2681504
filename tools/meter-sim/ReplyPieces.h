// How meter-sim's replies travel on a link: the pieces one message is sent in and when each goes,
// after the reply delay, behind a few junk bytes, split at random, at a slow line's speed. A pure
// function of its arguments and the random numbers it is given (the simulator's loop thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "tools/meter-sim/MeterProtocol.h"

namespace metersim {

struct TTraffic {
  bool split = false;           // every message in random pieces, 1 to 20 ms apart
  bool junk = false;            // 1 to 8 junk bytes ahead of every message
  unsigned replyDelayMs = 0;    // the first piece this long after the request
  unsigned bytesPerSecond = 0;  // 0: as fast as the link goes; else pieces of 1/50 s of bytes, paced
};

// A small generator of random numbers (xorshift32): the same seed gives the same pieces and junk.
class TRandom {
 public:
  explicit TRandom(std::uint32_t seed) : fState(seed == 0 ? 0x9E3779B9u : seed) {}
  // A number from `low` to `high`, both included (low <= high).
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) {
    fState ^= fState << 13;
    fState ^= fState >> 17;
    fState ^= fState << 5;
    return low + fState % (high - low + 1);
  }

 private:
  std::uint32_t fState;
};

struct TPiece {
  std::chrono::microseconds after;  // from the moment the message was handed over
  peer::TBytes bytes;
};

// The pieces of `message` in order; together they are the message (with the junk ahead of it).
// Junk never holds a byte that starts a message on either port (FFH, 68H, 98H, AAH, 'B') and is
// at most 8 bytes, so the service drops it and waits for the message behind it.
std::vector<TPiece> PlanPieces(const peer::TBytes& message, const TTraffic& traffic, TRandom& random);

}  // namespace metersim
