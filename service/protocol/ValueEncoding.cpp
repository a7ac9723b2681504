/*
 * Writes numbers and clock text into a frame as decimal digits held in hexadecimal bytes.
 * PutScaled, PutIntegerDigits and PutClock check the length of their text first and then share
 * PutDigitPairs, which reports no failure itself, so code calling it directly must bring text that
 * fits.
 */
#include "service/protocol/ValueEncoding.h"

#include <fmt/format.h>

#include <string>

#include "service/core/Utilities.h"

namespace vantrel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::uint8_t HexPair(char high, char low) {
  const int h = HexDigit(high);
  const int l = HexDigit(low);
  return h < 0 || l < 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(h * 16 + l);
}

void PutDigitPairs(std::span<std::uint8_t> out, std::string_view text) {
  std::string padded;
  if (text.size() % 2 != 0) {
    padded = "0" + std::string(text);
    text = padded;
  }
  const std::size_t pairs = text.size() / 2;
  // Stops at the end of `out`, so high pairs beyond it are dropped without notice.
  for (std::size_t i = 0; i < pairs && i < out.size(); ++i) {
    // Counts pairs from the end: 001500 is stored as 00 15 00, and 123 as 23 01.
    const std::size_t at = text.size() - 2 * (i + 1);
    out[i] = HexPair(text[at], text[at + 1]);
  }
}

bool PutScaled(std::span<std::uint8_t> out, double value, std::uint8_t k, std::uint8_t digits) {
  const std::string text = FormatScaled(value, k, digits);
  if (text.empty() || text.size() > digits) return false;
  PutDigitPairs(out, text);
  return true;
}

bool PutIntegerDigits(std::span<std::uint8_t> out, std::int64_t value, std::uint8_t digits) {
  if (value < 0) return false;
  // The width only pads, so a longer number keeps all its digits and is caught by the size test.
  const std::string text = fmt::format("{:0{}}", value, digits);
  if (text.size() > digits) return false;
  PutDigitPairs(out, text);
  return true;
}

bool PutClock(std::span<std::uint8_t> out, std::string_view clock) {
  if (clock.size() != 12) return false;
  for (const char c : clock) {
    if (c < '0' || c > '9') return false;
  }
  PutDigitPairs(out, clock);
  return true;
}

bool ToBcdByte(int value, std::uint8_t& out) {
  if (value < 0 || value > 99) return false;
  out = static_cast<std::uint8_t>((value / 10) * 16 + value % 10);
  return true;
}

}  // namespace vantrel
