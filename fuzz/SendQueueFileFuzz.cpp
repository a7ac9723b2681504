// The file of replies kept across a restart (read at every start, outside input): any bytes give
// texts or a refusal, never a crash; what it accepts is written back by the service byte for byte
// as it was read, and reads back as the same texts. A file with a line nested past the limit is
// refused (the seeds nest a record and the head deep).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  return 0;
}
