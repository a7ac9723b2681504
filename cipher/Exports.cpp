// The four exported functions: C texts in, a C text out kept per calling thread; nothing escapes.
#include <string>

#include "cipher/CryvaneCodec.h"
#include "cipher/HalvexApi.h"

namespace {

// One string per thread, so a call on one thread leaves the text returned on another intact.
thread_local std::string tResult;

template <typename F>
const char* Answer(F&& compute) noexcept {
  try {
    // The new text is complete before the old one is replaced, so a caller may pass the previous
    // result back in as input.
    tResult = compute();
  } catch (...) {
    tResult.clear();
  }
  return tResult.c_str();
}

// A null pointer becomes empty text, since building a string_view from null is undefined.
std::string_view Text(const char* p) { return p == nullptr ? std::string_view() : std::string_view(p); }

}  // namespace

extern "C" {

const char* CRYVANE_CALL EnCode3DES(const char* text, const char* key) {
  return Answer([&] { return cryvane::Encode3DES(Text(text), Text(key)); });
}

const char* CRYVANE_CALL DeCode3DES(const char* text, const char* key) {
  return Answer([&] { return cryvane::Decode3DES(Text(text), Text(key)); });
}

const char* CRYVANE_CALL EnCode3DES_Rfid(const char* data, const char* key) {
  // The 16-byte area limits both data and key to 32 hexadecimal digits here.
  return Answer([&] { return cryvane::RfidBlock(Text(data), Text(key), cryvane::kEncodeArea, &pDes08E_T); });
}

const char* CRYVANE_CALL DeCode3DES_Rfid(const char* data, const char* key) {
  return Answer([&] { return cryvane::RfidBlock(Text(data), Text(key), cryvane::kDecodeArea, &pDes08D_T); });
}

}  // extern "C"
