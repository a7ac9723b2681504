// Halvex: the block cipher behind Cryvane's card functions. It computes two-key 3DES EDE on one
// 8-byte block: K1 = key bytes 1-8, K2 = key bytes 9-16, E(K1) D(K2) E(K1); pDes08D_T is the
// inverse. It reads 16 bytes of the key area.
#include "cipher/DesBlocks.h"
#include "cipher/HalvexApi.h"

namespace {

std::uint64_t Run(const unsigned char* input, const unsigned char* key, bool decrypt) {
  const cryvane::TDesKey k1(key);
  const cryvane::TDesKey k2(key + 8);
  const std::uint64_t block = cryvane::LoadBlock(input);
  return decrypt ? k1.Decrypt(k2.Encrypt(k1.Decrypt(block))) : k1.Encrypt(k2.Decrypt(k1.Encrypt(block)));
}

}  // namespace

extern "C" {

int CRYVANE_CALL pDes08E_T(unsigned char* output, unsigned char* input, unsigned char* key) {
  if (output == nullptr || input == nullptr || key == nullptr) return -1;
  cryvane::StoreBlock(Run(input, key, false), output);
  return 0;
}

int CRYVANE_CALL pDes08D_T(unsigned char* output, unsigned char* input, unsigned char* key) {
  if (output == nullptr || input == nullptr || key == nullptr) return -1;
  cryvane::StoreBlock(Run(input, key, true), output);
  return 0;
}

}  // extern "C"
