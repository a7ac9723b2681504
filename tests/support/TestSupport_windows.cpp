// The helpers of TestSupport.h that speak to the system directly, on Windows: temporary folders
// (the socket and process helpers are POSIX-only so far; the tests that use them are not in the
// Windows build).
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <random>
#include <stdexcept>

namespace vantrel::test {

TTempDir::TTempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed() ^ ::GetCurrentProcessId());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("vantrel-test-" + std::to_string(random() % 1'000'000'000'000ULL));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      fPath = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

}  // namespace vantrel::test
