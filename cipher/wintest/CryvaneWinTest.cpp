// Loads Cryvane the way a point-of-sale program does (LoadLibrary on Windows, dlopen elsewhere),
// calls all four exports on fixed inputs and prints every result, one per line, then "ALL DONE".
// scripts/test runs the 32-bit Windows build under wine and the Linux build, and compares the two
// outputs line by line (the Linux library is checked against OpenSSL by the unit tests).
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
using TExport = const char*(__stdcall*)(const char*, const char*);
#else
#include <dlfcn.h>
using TExport = const char* (*)(const char*, const char*);
#endif

namespace {

TExport Find(void* library, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<TExport>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
  return reinterpret_cast<TExport>(dlsym(library, name));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: cryvane_wintest PATH_TO_LIBRARY\n");
    return 2;
  }
#ifdef _WIN32
  void* library = LoadLibraryA(argv[1]);
#else
  void* library = dlopen(argv[1], RTLD_NOW);
#endif
  if (library == nullptr) {
    std::printf("LOAD FAILED %s\n", argv[1]);
    return 1;
  }
  const TExport encode = Find(library, "EnCode3DES");
  const TExport decode = Find(library, "DeCode3DES");
  const TExport encodeRfid = Find(library, "EnCode3DES_Rfid");
  const TExport decodeRfid = Find(library, "DeCode3DES_Rfid");
  if (!encode || !decode || !encodeRfid || !decodeRfid) {
    std::printf("EXPORT MISSING\n");
    return 1;
  }
  const char* key = "0123456789abcdefFEDCBA98";
  const char* texts[] = {"1", "1234567", "12345678", "Purchase 20240615 amount 123.45", "", "x"};
  int failures = 0;
  for (const char* text : texts) {
    const std::string cipher = encode(text, key);
    const std::string back = decode(cipher.c_str(), key);
    std::printf("EnCode3DES [%s] = [%s]\n", text, cipher.c_str());
    const bool ok = back == text;
    failures += ok ? 0 : 1;
    std::printf("DeCode3DES round trip [%s] %s\n", text, ok ? "OK" : "FAIL");
  }
  std::printf("short key = [%s]\n", encode("text", "01234567890123456789012"));
  std::printf("bad base64 = [%s]\n", decode("!!!", key));
  const char* rfid[][2] = {{"0123456789", "00112233445566778899AABBCCDDEEFF"},
                           {"0123456789abcdef0123", "00112233445566778899aabbccddeeff"},
                           {"123", "00"},
                           {"", ""}};
  for (const auto& [data, rkey] : rfid) {
    const std::string e = encodeRfid(data, rkey);
    const std::string d = e.empty() ? std::string() : decodeRfid(e.c_str(), rkey);
    std::printf("EnCode3DES_Rfid [%s] = [%s] back [%s]\n", data, e.c_str(), d.c_str());
  }
  std::printf("failures %d\n", failures);
  std::printf("ALL DONE\n");
  return failures == 0 ? 0 : 1;
}
