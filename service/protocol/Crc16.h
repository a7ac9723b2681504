// CRC-16 of the meter protocol: polynomial 1021H, initial 0, no reflection, no final XOR
// (CRC-16/XMODEM; "123456789" gives 31C3H). Sent low byte first. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel {

std::uint16_t CalcCRC16(std::span<const std::uint8_t> data);

// The same value computed bit by bit, as the definition reads (the reference for tests and benches).
std::uint16_t CalcCRC16Bitwise(std::span<const std::uint8_t> data);

}  // namespace vantrel
