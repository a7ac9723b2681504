// DES (FIPS 46-3) on 8-byte blocks in ECB mode, and 3DES EDE with three keys. Bit 1 of a block or
// key is the most significant bit of its first byte; key parity bits are ignored. A key schedule is
// derived per key and never shared, so every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace cryvane {

using TBlock = std::array<std::uint8_t, 8>;

class TDesKey {
 public:
  explicit TDesKey(const std::uint8_t* key8);
  std::uint64_t Encrypt(std::uint64_t block) const;
  std::uint64_t Decrypt(std::uint64_t block) const;

 private:
  std::uint64_t Crypt(std::uint64_t block, bool decrypt) const;
  std::array<std::uint64_t, 16> fSubkeys{};  // 48-bit round keys
};

std::uint64_t LoadBlock(const std::uint8_t* bytes);
void StoreBlock(std::uint64_t block, std::uint8_t* bytes);

// Three keys of 8 bytes each (K1, K2, K3).
class TTripleDes {
 public:
  explicit TTripleDes(const std::uint8_t* key24);
  // E(K1), D(K2), E(K3)
  std::uint64_t Encrypt(std::uint64_t block) const;
  // D(K3), E(K2), D(K1)
  std::uint64_t Decrypt(std::uint64_t block) const;

 private:
  TDesKey fK1, fK2, fK3;
};

}  // namespace cryvane
