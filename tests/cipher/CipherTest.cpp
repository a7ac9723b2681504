/*
 * Checks the cipher functions against fixed vectors, against OpenSSL and against their own
 * inverse. The block tests go through LoadBlock and StoreBlock, which turn 8 bytes into the
 * integer the ciphers work on and back. The text tests rebuild the expected result with OpenSSL
 * (pad, encrypt, Base64) and compare whole strings. The exported functions return a pointer into a
 * result that the same thread's next call reuses, so a result needed later is copied first. Random
 * data comes from fixed seeds, so a failing round can be run again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "cipher/Base64.h"
#include "cipher/DesBlocks.h"
#include "cipher/CryvaneCodec.h"
#include "cipher/HalvexApi.h"

namespace cryvane {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Two digits make one byte: "0123" gives 01 23. An odd last digit is dropped, and std::stoi throws
// when a pair does not start with a hex digit.
TBytes Hex(std::string_view hex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Encrypts (or decrypts) with OpenSSL's implementation of `cipher`, padding as PKCS #7 when asked.
TBytes OpenSsl(const EVP_CIPHER* cipher, const TBytes& key, const TBytes& in, bool encrypt, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the padding: PKCS #7 adds 1 to 8 bytes here, so 8 bytes of input can become 16.
  TBytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding off the input must be whole 8-byte blocks, and the final step then adds nothing.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // n counts the bytes of the update, tail those of the final step; the spare room behind them is
  // cut off.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string OpenSslBase64(const TBytes& bytes) {
  // Four characters for each 3 bytes begun, plus one for the NUL that EVP_EncodeBlock writes: 8
  // bytes need 12 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned count leaves the NUL out, so this drops it.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Des, KnownAnswerVectors) {
  struct TCase {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // FIPS 81 / NIST SP 800-17 style known answers.
  const TCase cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable plaintext
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable key
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
  };
  // Each vector is run both ways: the encryption must match the table, and decrypting it must give
  // the plaintext back.
  for (const auto& c : cases) {
    const TBytes key = Hex(c.key);
    const TDesKey des(key.data());
    const TBytes plain = Hex(c.plain);
    const std::uint64_t encrypted = des.Encrypt(LoadBlock(plain.data()));
    TBytes out(8);
    StoreBlock(encrypted, out.data());
    EXPECT_EQ(out, Hex(c.cipher)) << c.key << " " << c.plain;
    EXPECT_EQ(des.Decrypt(encrypted), LoadBlock(plain.data()));
  }
}

TEST(TripleDes, MatchesOpenSslOnRandomKeysAndData) {
  std::mt19937 rng(2026);
  for (int i = 0; i < 3000; ++i) {
    TBytes key(24), block(8);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    const TTripleDes des(key.data());
    TBytes mine(8);
    StoreBlock(des.Encrypt(LoadBlock(block.data())), mine.data());
    // Padding is off, so one block in gives exactly one block out and the two can be compared
    // directly.
    ASSERT_EQ(mine, OpenSsl(EVP_des_ede3_ecb(), key, block, true, false)) << i;
    ASSERT_EQ(des.Decrypt(LoadBlock(mine.data())), LoadBlock(block.data()));
  }
}

TEST(TextPath, MatchesOpenSslForUtf8PaddingAndBase64) {
  std::mt19937 rng(7);
  const std::string samples[] = {"a", "1234567", "12345678", "电表前置 — 购电 123.45 元", std::string(100, 'z')};
  for (int i = 0; i < 500; ++i) {
    // 24 to 33 bytes. The expected value uses the first 24 only, so the longer keys also check
    // that the rest is ignored.
    std::string key(24 + rng() % 10, '\0');
    for (auto& c : key) c = static_cast<char>(1 + rng() % 255);  // no NUL: the key is a C text
    // Even rounds take a fixed sample: i = 0, 2, 4, 6, 8 pick samples 0, 2, 4, 1, 3, so all five
    // come up in every ten rounds.
    std::string text = samples[static_cast<std::size_t>(i) % std::size(samples)];
    if (i % 2 == 1) {
      // Odd rounds replace the sample with 1 to 60 printable ASCII characters (32 to 126), which
      // covers every remainder modulo the block size.
      text.resize(1 + rng() % 60);
      for (auto& c : text) c = static_cast<char>(' ' + rng() % 95);
    }
    const TBytes key24(key.begin(), key.begin() + 24);
    const std::string expected =
        OpenSslBase64(OpenSsl(EVP_des_ede3_ecb(), key24, TBytes(text.begin(), text.end()), true, true));
    const std::string got = Encode3DES(text, key);
    ASSERT_EQ(got, expected) << i;
    ASSERT_EQ(Decode3DES(got, key), text) << i;
  }
}

TEST(TextPath, EdgeCases) {
  const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWX";
  // One byte short of the 24 a key needs: the result is empty.
  EXPECT_EQ(Encode3DES("text", key.substr(0, 23)), "");
  EXPECT_EQ(Encode3DES("", key), "");
  EXPECT_EQ(Decode3DES("", key), "");
  EXPECT_EQ(Encode3DES("text", key + "123456"), Encode3DES("text", key));  // 30 bytes: the first 24 count

  // A text of whole blocks still gets a full block of padding: 8 + 8 = 16 bytes, hence 24
  // characters, and 16 mod 3 = 1 leaves two "=".
  const std::string eight = Encode3DES("12345678", key);
  EXPECT_EQ(eight.size(), 24u);
  EXPECT_TRUE(eight.ends_with("==")) << eight;
  // Seven bytes need one byte of padding: 8 bytes, 12 characters, one "=".
  const std::string seven = Encode3DES("1234567", key);
  EXPECT_EQ(seven.size(), 12u);
  EXPECT_TRUE(seven.ends_with("=") && !seven.ends_with("==")) << seven;

  // Line breaks and blanks inside the Base64 text must be skipped. The second insertion counts the
  // two characters of the first, so it lands after character 10 of the original.
  std::string broken = eight;
  broken.insert(4, "\r\n");
  broken.insert(12, " \n");
  EXPECT_EQ(Decode3DES(broken, key), "12345678");
}

TEST(TextPath, MalformedInputGivesTheEmptyText) {
  const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const TTripleDes des(reinterpret_cast<const std::uint8_t*>(key.data()));
  // A block whose last byte asks to drop more bytes than there are.
  TBytes block(8, 0x41);
  // 0x40 asks for 64 bytes to be dropped from a block of 8.
  block[7] = 0x40;
  StoreBlock(des.Encrypt(LoadBlock(block.data())), block.data());
  EXPECT_EQ(Decode3DES(Base64Encode(block), key), "");
  // A last byte of 0 drops nothing; 8 drops the whole block.
  TBytes zero(8, 0x41);
  zero[7] = 0x00;
  StoreBlock(des.Encrypt(LoadBlock(zero.data())), zero.data());
  // The expected text is built with its length, as it ends in a NUL that a C string comparison
  // would not see.
  EXPECT_EQ(Decode3DES(Base64Encode(zero), key), std::string(7, 'A') + std::string(1, '\0'));
  EXPECT_EQ(Decode3DES("QUJD", key), "");        // 3 bytes: no whole block
  EXPECT_EQ(Decode3DES("!!!!", key), "");        // nothing of the alphabet
  // The data is one whole block of 8 bytes here, so it is the 10-byte key that is refused.
  EXPECT_EQ(Decode3DES("QUJDREVGR0g=", key.substr(0, 10)), "");

  struct TRfidCase {
    const char* data;
    const char* key;
  };
  // Odd digit count, a letter outside hex and more than 32 digits, each tried in the data and in
  // the key.
  for (const auto& c : std::initializer_list<TRfidCase>{{"123", "00"},
                                                         {"0G", "00"},
                                                         {"00", "0"},
                                                         {"00", "zz"},
                                                         {"0011223344556677889900112233445566", "00"},  // 34 digits
                                                         {"00", "0011223344556677889900112233445566"}}) {
    EXPECT_STREQ(EnCode3DES_Rfid(c.data, c.key), "") << c.data << " / " << c.key;
  }
  EXPECT_STREQ(EnCode3DES(nullptr, key.c_str()), "");
  EXPECT_STREQ(DeCode3DES("QUJD", nullptr), "");
  // The decode side takes long texts (its areas hold 32768 bytes) but not longer ones.
  const std::string longHex(65536, 'A');
  // 65536 digits are exactly 32768 bytes. They are accepted, yet only one block, 16 digits, comes
  // back.
  EXPECT_EQ(std::string(DeCode3DES_Rfid(longHex.c_str(), "00")).size(), 16u);
  // Two digits more make 32769 bytes, one past the limit.
  const std::string tooLong(65538, 'A');
  EXPECT_STREQ(DeCode3DES_Rfid(tooLong.c_str(), "00"), "");
}

TEST(Rfid, PadsTruncatesPrintsUpperCaseAndRoundTrips) {
  const char* key = "00112233445566778899aabbccddeeff";
  const std::string ten = EnCode3DES_Rfid("0123456789", key);
  EXPECT_EQ(ten, EnCode3DES_Rfid("0123456789000000", key));  // three 00H added
  // A result lives until the thread's next call, so each is copied before the next one.
  const std::string twenty = EnCode3DES_Rfid("0123456789abcdefFFFF", key);
  EXPECT_EQ(twenty, EnCode3DES_Rfid("0123456789ABCDEF", key));  // only the first 16 digits count
  const std::string upper = EnCode3DES_Rfid("abcdefabcdefabcd", key);
  ASSERT_EQ(upper.size(), 16u);
  for (const char c : upper) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << upper;
  // The input was lower case: the digits survive the round trip, their case does not.
  EXPECT_STREQ(DeCode3DES_Rfid(upper.c_str(), key), "ABCDEFABCDEFABCD");
}

TEST(Halvex, IsTwoKeyTripleDes) {
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    TBytes key(16), block(8), out(8), back(8);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    pDes08E_T(out.data(), block.data(), key.data());
    // EVP_des_ede_ecb takes a 16-byte key and uses its first half again as the third key.
    ASSERT_EQ(out, OpenSsl(EVP_des_ede_ecb(), key, block, true, false));
    pDes08D_T(back.data(), out.data(), key.data());
    ASSERT_EQ(back, block);
  }
}

TEST(Exports, ManyThreadsAtOnceGetTheirOwnResults) {
  const std::string key = "0123456789abcdefFEDCBA98";
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    // The lengths run from 13 to 20 bytes, so whole blocks (16, at i = 3) and padded ones are both
    // in use at once.
    texts.push_back("thread text " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '*'));
    // Worked out before any thread starts, so the threads are compared with results made without
    // concurrency.
    expected.push_back(Encode3DES(texts.back(), key));
  }
  std::atomic<int> wrong{0};
  {
    // Leaving this block destroys the jthreads, which joins them, so `wrong` is read after the
    // last of them has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop goes on changing it; what is taken by reference outlives the
      // threads.
      threads.emplace_back([&, t] {
        const std::string& text = texts[static_cast<std::size_t>(t)];
        // 15 digits and one more make 16, all upper case, so nothing is padded, cut or changed in
        // case and the round trip must be exact.
        const std::string rfidData = "0123456789ABCDE" + std::to_string(t);
        for (int i = 0; i < 300; ++i) {
          const char* cipher = EnCode3DES(text.c_str(), key.c_str());
          if (expected[static_cast<std::size_t>(t)] != cipher) ++wrong;
          const std::string kept = cipher;  // the next call reuses this thread's result
          if (text != DeCode3DES(kept.c_str(), key.c_str())) ++wrong;
          const std::string e = EnCode3DES_Rfid(rfidData.c_str(), "00112233445566778899AABBCCDDEEFF");
          if (rfidData != DeCode3DES_Rfid(e.c_str(), "00112233445566778899AABBCCDDEEFF")) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace cryvane
