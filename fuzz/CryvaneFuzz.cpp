// Feeds arbitrary texts to the four exports of Cryvane. Checks: no crash, every result is a
// zero-terminated text of the promised form, and a text encrypted and decrypted comes back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/CryvaneCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(200);
  const std::string b = in.ConsumeRandomLengthString(80);
  const std::string c = in.ConsumeRandomLengthString(400);

  DeCode3DES(a.c_str(), b.c_str());
  DeCode3DES(c.c_str(), b.c_str());
  // A result lives until the thread's next call: each is copied before the next one.
  const std::string results[] = {EnCode3DES_Rfid(a.c_str(), b.c_str()), DeCode3DES_Rfid(a.c_str(), b.c_str()),
                                 EnCode3DES_Rfid(c.c_str(), a.c_str())};
  for (const std::string& result : results) {
    if (!result.empty() && result.size() != 16) std::abort();
  }
  const std::string cipher = EnCode3DES(a.c_str(), b.c_str());
  if (!cipher.empty()) {
    if (cipher.size() % 4 != 0) std::abort();
    if (std::string(a.c_str()) != DeCode3DES(cipher.c_str(), b.c_str())) std::abort();  // a C text ends at NUL
  }
  return 0;
}
