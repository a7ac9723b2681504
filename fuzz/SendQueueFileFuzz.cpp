// The file of replies kept across a restart (read at every start, outside input): any bytes give
// texts or a refusal, never a crash; what it accepts is written back by the service byte for byte
// as it was read, and reads back as the same texts; fitted to any smaller bound (as a stop fits
// what it keeps), the file it writes is within the bound (or not written, with nothing left) and
// keeps the newest texts. A file with a line nested past the limit is refused (the seeds nest a
// record and the head deep).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/outbound/SendQueueFile.h"
#include "service/protocol/JsonDepth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  const auto texts = vantrel::ParseKeptTexts(bytes, reason);
  if (!texts) {
    if (reason.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // Each line taken is one JSON value within the limit, its brackets balanced: so is the whole file.
  if (!vantrel::JsonDepthWithin(bytes)) std::abort();
  const std::string written = vantrel::FormatKeptTexts(*texts);
  std::string again;
  const auto reread = vantrel::ParseKeptTexts(written, again);
  if (!reread || *reread != *texts) std::abort();
  std::vector<vantrel::TKeptText> fitted = *texts;
  const std::uintmax_t bound = written.size() - written.size() / (1 + data[0] % 4);
  const auto dropped = vantrel::FitKeptTexts(fitted, bound);
  // Nothing left is no file at all (a stop writes none).
  if (!fitted.empty() && vantrel::FormatKeptTexts(fitted).size() > bound) std::abort();
  if (dropped.size() + fitted.size() != texts->size()) std::abort();
  if (!std::equal(fitted.begin(), fitted.end(), texts->begin() + static_cast<std::ptrdiff_t>(dropped.size()))) std::abort();
  return 0;
}
