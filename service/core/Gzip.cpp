#include "service/core/Gzip.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

namespace vantrel {

namespace {

// The C library's and zlib's opening calls for the system's kind of path: narrow on POSIX, wide on
// Windows (where a narrow name goes through the ANSI code page and loses Chinese folder names).
template <typename TChar>
std::FILE* OpenFile(const TChar* path) {
  if constexpr (std::is_same_v<TChar, char>) {
    return std::fopen(path, "rb");
  } else {
    return _wfopen(path, L"rb");
  }
}

template <typename TChar>
gzFile OpenGzip(const TChar* path, const char* mode) {
  if constexpr (std::is_same_v<TChar, char>) {
    return gzopen(path, mode);
  } else {
    return gzopen_w(path, mode);
  }
}

}  // namespace

bool GzipFileAndRemove(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  try {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(OpenFile(source.c_str()), &std::fclose);
    if (!in) return false;
    // Closed on every way out, an exception included, so that no descriptor stays held.
    std::unique_ptr<gzFile_s, decltype(&gzclose)> out(OpenGzip(target.c_str(), "wb6"), &gzclose);
    if (!out) return false;
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    while (ok) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
      if (n > 0 && gzwrite(out.get(), buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
      if (n < buffer.size()) {
        ok = ok && std::ferror(in.get()) == 0;
        break;
      }
    }
    ok = gzclose(out.release()) == Z_OK && ok;
    if (ok) {
      std::filesystem::remove(source, ec);
      return true;
    }
  } catch (...) {
    // Out of memory, typically: the source stays for a later try, the partial target goes.
  }
  std::filesystem::remove(target, ec);
  return false;
}

}  // namespace vantrel
