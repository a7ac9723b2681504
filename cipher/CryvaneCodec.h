// Cryvane: 3DES for point-of-sale programs. The text functions encrypt a text (as UTF-8, padded to
// whole blocks) with 3DES EDE under a 24-byte key and carry it as one line of base64; the block
// functions run one 8-byte block, given as hexadecimal text, through Halvex. Every function returns
// the empty text for input it cannot use and never throws. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "cipher/CryvaneApi.h"

namespace cryvane {

std::string Encode3DES(std::string_view text, std::string_view key);
std::string Decode3DES(std::string_view cipherText, std::string_view key);

using THalvexBlock = int(CRYVANE_CALL*)(unsigned char* output, unsigned char* input, unsigned char* key);
// The hexadecimal data and key are copied into zero-filled areas of `area` bytes; the first 8 data
// bytes go through `block`; the result is 16 uppercase hexadecimal digits.
std::string RfidBlock(std::string_view dataHex, std::string_view keyHex, std::size_t area, THalvexBlock block);

inline constexpr std::size_t kEncodeArea = 16;
inline constexpr std::size_t kDecodeArea = 32768;

}  // namespace cryvane

// The exports. The result stays valid until the calling thread's next call into the library.
extern "C" {
CRYVANE_EXPORT const char* CRYVANE_CALL EnCode3DES(const char* text, const char* key);
CRYVANE_EXPORT const char* CRYVANE_CALL DeCode3DES(const char* text, const char* key);
CRYVANE_EXPORT const char* CRYVANE_CALL EnCode3DES_Rfid(const char* data, const char* key);
CRYVANE_EXPORT const char* CRYVANE_CALL DeCode3DES_Rfid(const char* data, const char* key);
}
