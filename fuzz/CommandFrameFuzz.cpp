// Feeds arbitrary parameter JSON (the platform's command text) through the function that turns a
// command into the bytes dispatch sends. The first input byte picks the link (own 4G link or a
// gateway) and the way. Checks: no crash, and whatever is built is a valid frame or envelope.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "service/core/Clock.h"
#include "service/protocol/CommandFrame.h"
#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static vantrel::TManualClock clock;
  const bool viaGateway = (data[0] & 0x80) != 0;
  const auto way = static_cast<std::uint8_t>(data[0] & 0x07);
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view gateway = viaGateway ? std::string_view("0A1B2C") : vantrel::k4GDevice;

  const vantrel::TCommandFrame result = vantrel::BuildCommandFrame(json, gateway, way, clock);
  if ((result.status == vantrel::TCommandStatus::Built) != result.reason.empty()) std::abort();
  if (result.status != vantrel::TCommandStatus::Built) {
    if (!result.frame.empty()) std::abort();
    return 0;
  }
  std::span<const std::uint8_t> frame(result.frame);
  if (viaGateway) {
    const std::size_t n = result.frame.size() - 13;
    if (result.frame.size() < 27 || result.frame[0] != 0xFF || result.frame[5] != n + 7 || result.frame.back() != 0xFE) {
      std::abort();
    }
    const std::uint16_t crc = vantrel::CalcCRC16(frame.subspan(5, n + 5));
    if (result.frame[10 + n] != (crc & 0xFF) || result.frame[11 + n] != (crc >> 8)) std::abort();
    frame = frame.subspan(9, n);
  }
  std::string reason;
  if (!vantrel::CheckDeviceData(frame, reason)) std::abort();
  return 0;
}
