// A device frame under construction, shared by the builders of TElectricityMeter: L+13 zeroed bytes
// with the fixed fields set; the builder fills the data, then Finish adds CRC and end byte and wraps
// the frame for its link. Internal to the protocol library; pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "service/core/Types.h"

namespace vantrel::detail {

class TFrame {
 public:
  // Nothing when the address is not exactly 12 characters.
  static std::optional<TFrame> Begin(std::string_view meterAddr, std::uint8_t control, std::uint8_t length,
                                     std::uint8_t di);
  // A frame for the broadcast address 99 99 99 99 99 99.
  static TFrame BeginBroadcast(std::uint8_t control, std::uint8_t length, std::uint8_t di);

  std::uint8_t& At(std::size_t offset) { return fBytes.at(offset); }
  // `count` bytes from absolute frame offset `offset`.
  std::span<std::uint8_t> Span(std::size_t offset, std::size_t count) {
    return std::span<std::uint8_t>(fBytes).subspan(offset, count);
  }
  // Adds the CRC and 16H and wraps the frame for the gateway (or not, for a 4G meter).
  TBytes Finish(std::string_view gatewayId, std::uint8_t way);

 private:
  explicit TFrame(std::uint8_t control, std::uint8_t length, std::uint8_t di);
  TBytes fBytes;
};

}  // namespace vantrel::detail
