// Small types shared by every part of the service.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// A counted, growable array of bytes; every frame and envelope is one.
using TBytes = std::vector<std::uint8_t>;

// One TCP connection: a unique number that is never 0 and never reused while the process runs.
using TLinkHandle = std::uint64_t;

}  // namespace vantrel
