/*
 * Computes one CRC in two ways: CalcCRC16 takes eight bytes per round from tables built at compile
 * time, while CalcCRC16Bitwise shifts bit by bit. Both rest on StepByte, so a changed polynomial
 * reaches both.
 */
#include "service/protocol/Crc16.h"

#include <array>

namespace vantrel {

namespace {

constexpr std::uint16_t kPoly = 0x1021;

// Expects the data byte already XORed into the high byte. For 0x0100, seven shifts give 0x8000 and
// the eighth gives 0x1021.
constexpr std::uint16_t StepByte(std::uint16_t crc) {
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ kPoly) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// kTable[k][b]: the CRC contribution of byte b followed by k zero bytes (slicing by 8).
constexpr auto kTables = [] {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) t[0][b] = StepByte(static_cast<std::uint16_t>(b << 8));
  for (unsigned k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      // Each row extends the one before by a zero byte, so rows must be filled in order of k.
      const std::uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}();

}  // namespace

std::uint16_t CalcCRC16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    // The register's two bytes meet the first two data bytes; the other six enter unchanged.
    const unsigned a = static_cast<unsigned>(p[0] ^ (crc >> 8));
    const unsigned b = static_cast<unsigned>(p[1] ^ (crc & 0xFF));
    // The table number is the count of bytes still following in the block: seven after p[0], none
    // after p[7].
    crc = static_cast<std::uint16_t>(kTables[7][a] ^ kTables[6][b] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^
                                     kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = static_cast<std::uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ *p++) & 0xFF]);
  return crc;
}

std::uint16_t CalcCRC16Bitwise(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : data) crc = StepByte(static_cast<std::uint16_t>(crc ^ (b << 8)));
  return crc;
}

}  // namespace vantrel
