// Feeds arbitrary bytes to the checks of received device frames and gateway envelopes.
// Checks: no crash; a frame accepted is consistent with its own length and CRC; the reason is empty
// exactly when the frame is accepted; an accepted frame wrapped for a gateway reads back whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  std::string reason;
  const bool frameOk = vantrel::CheckDeviceData(bytes, reason);
  if (frameOk != reason.empty()) std::abort();
  if (frameOk) {
    if (size != bytes[9] + 13u || bytes[0] != 0x68 || bytes[7] != 0x68 || bytes[size - 1] != 0x16) std::abort();
    const std::uint16_t crc = vantrel::CalcCRC16(bytes.subspan(8, bytes[9] + 2u));
    if (bytes[size - 3] != (crc & 0xFF) || bytes[size - 2] != (crc >> 8)) std::abort();

    // Frames up to 242 bytes fit an envelope; what the service sends has a FE tail after the CRC,
    // and without it the envelope reads back as one received from a gateway.
    vantrel::TBytes envelope;
    const bool wrapped = vantrel::TElectricityMeter::GenGatewayData("0A1B2C", 1, bytes, envelope);
    if (wrapped != (size <= vantrel::kMaxEnvelopedFrame)) std::abort();
    if (wrapped) {
      envelope.pop_back();
      if (!vantrel::CheckGatewayData(envelope)) std::abort();
    }
  }

  if (vantrel::CheckGatewayData(bytes)) {
    if (size < 12 || size != bytes[5] + 5u || bytes[0] != 0xFF || bytes[1] != 0xFF || bytes[6] != 0xEE) std::abort();
  }
  return 0;
}
