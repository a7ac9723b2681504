// The value encodings of the meter protocol's data fields. Each writer returns false, and writes
// nothing, when the value does not fit its field: the caller then builds no frame, because a command
// that moves money or switches power must never go out with a clamped or truncated value.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "service/core/Types.h"

namespace vantrel {

// Two characters read as a hexadecimal byte; 00H when they are not both hexadecimal digits.
std::uint8_t HexPair(char high, char low);

// Digit pairs: a text of 2k characters as k bytes, least significant pair (the last two
// characters) first, into `out` (which must hold k bytes). An odd-length text gets a leading "0".
void PutDigitPairs(std::span<std::uint8_t> out, std::string_view text);

// Scaled decimal text (value × 10^k, single precision, rounded half away from zero, sign dropped)
// with `digits` digits, as digit pairs. False when the value needs more digits or is not finite.
bool PutScaled(std::span<std::uint8_t> out, double value, std::uint8_t k, std::uint8_t digits);

// Integer decimal text with `digits` digits (2, 4 or 6), as digit pairs. False when negative or too long.
bool PutIntegerDigits(std::span<std::uint8_t> out, std::int64_t value, std::uint8_t digits);

// Clock text yymmddhhnnss as six bytes second, minute, hour, day, month, year. False unless the text
// is exactly twelve decimal digits.
bool PutClock(std::span<std::uint8_t> out, std::string_view clock);

// A number written in decimal and read back as hexadecimal: one BCD byte (45 gives 45H). Values
// above 99 do not fit and give false.
bool ToBcdByte(int value, std::uint8_t& out);

}  // namespace vantrel
