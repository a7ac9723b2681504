#include "service/core/Gzip.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace vantrel {

bool GzipFileAndRemove(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
  if (!in) return false;
  gzFile out = gzopen(target.c_str(), "wb6");
  if (out == nullptr) return false;
  std::vector<char> buffer(256 * 1024);
  bool ok = true;
  while (ok) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    if (n < buffer.size()) {
      ok = ok && std::ferror(in.get()) == 0;
      break;
    }
  }
  ok = gzclose(out) == Z_OK && ok;
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(target, ec);
    return false;
  }
  std::filesystem::remove(source, ec);
  return true;
}

}  // namespace vantrel
