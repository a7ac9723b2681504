/*
 * Encrypts text through a chain of UTF-8 conversion, padding, 3DES and base64, and decrypts by
 * walking the same chain backwards. The card path shares none of that: it parses hexadecimal into
 * fixed areas and hands one block to a cipher function given by the caller. An unusable input ends
 * either path early with an empty string.
 */
#include "cipher/CryvaneCodec.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "cipher/AnsiText.h"
#include "cipher/Base64.h"
#include "cipher/DesBlocks.h"

namespace cryvane {

namespace {

// Keys are used as raw bytes without character conversion. A shorter key is refused; bytes after
// the 24th are ignored.
constexpr std::size_t kKeyBytes = 24;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal text into a zero-filled area; nothing for an odd digit count, a non-hexadecimal
// character, or more bytes than the area holds.
std::optional<std::vector<std::uint8_t>> HexToArea(std::string_view hex, std::size_t area) {
  // Short input is accepted and leaves zeros behind it: "0123456789" in a 16-byte area becomes 01
  // 23 45 67 89 and eleven zeros.
  if (hex.size() % 2 != 0 || hex.size() / 2 > area) return std::nullopt;
  std::vector<std::uint8_t> bytes(area, 0);
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

std::string Encode3DES(std::string_view text, std::string_view key) {
  if (text.empty() || key.size() < kKeyBytes) return {};
  const auto utf8 = AnsiToUtf8(text);
  if (!utf8) return {};
  std::vector<std::uint8_t> data(utf8->begin(), utf8->end());
  // Padding is added even to whole blocks, because decoding always reads a count from the last
  // byte: 7 bytes get one byte of 1, 8 bytes get eight bytes of 8.
  const auto pad = static_cast<std::uint8_t>(8 - data.size() % 8);
  data.insert(data.end(), pad, pad);
  const TTripleDes cipher(reinterpret_cast<const std::uint8_t*>(key.data()));
  // Each block is encrypted on its own and written back in place, so the loop relies on the padded
  // size being a multiple of 8.
  for (std::size_t i = 0; i < data.size(); i += 8) StoreBlock(cipher.Encrypt(LoadBlock(&data[i])), &data[i]);
  return Base64Encode(data);
}

std::string Decode3DES(std::string_view cipherText, std::string_view key) {
  if (cipherText.empty() || key.size() < kKeyBytes) return {};
  std::vector<std::uint8_t> data = Base64Decode(cipherText);
  data.resize(data.size() / 8 * 8);  // a final part shorter than a block is ignored
  if (data.empty()) return {};
  const TTripleDes cipher(reinterpret_cast<const std::uint8_t*>(key.data()));
  for (std::size_t i = 0; i < data.size(); i += 8) StoreBlock(cipher.Decrypt(LoadBlock(&data[i])), &data[i]);
  // The last byte says how many bytes to drop; it is not checked against 1..8, but never drops
  // more than there is.
  const std::size_t drop = data.back();
  // With 16 bytes and a last byte of 40, the subtraction below would wrap around to a huge size.
  if (drop > data.size()) return {};
  data.resize(data.size() - drop);
  const auto ansi = Utf8ToAnsi(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return ansi.value_or(std::string());
}

std::string RfidBlock(std::string_view dataHex, std::string_view keyHex, std::size_t area, THalvexBlock block) {
  auto data = HexToArea(dataHex, area);
  auto key = HexToArea(keyHex, area);
  // The area check protects the copy of 8 bytes below, which would read past a smaller area.
  if (!data || !key || area < 8) return {};
  std::uint8_t input[8];
  std::copy(data->begin(), data->begin() + 8, input);
  std::uint8_t output[8] = {};
  block(output, input, key->data());
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex(16, '0');
  for (int i = 0; i < 8; ++i) {
    hex[static_cast<std::size_t>(2 * i)] = kDigits[output[i] >> 4];
    hex[static_cast<std::size_t>(2 * i + 1)] = kDigits[output[i] & 0x0F];
  }
  return hex;
}

}  // namespace cryvane
