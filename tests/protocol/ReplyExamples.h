// Meter replies and what the decoder makes of them: shared by the decoder's unit tests, the
// meterframe tests and the link handler tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/core/Types.h"
#include "service/protocol/FrameBuilder.h"
#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel::test {

// A valid reply frame of meter 123456789012 (unless told otherwise): control code `c`, data length
// `length` (DI included), DI `di`, and the given bytes at absolute frame offsets; the rest zero.
inline TBytes ReplyFrame(std::uint8_t c, std::uint8_t di, std::uint8_t length,
                         const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& at = {},
                         const char* address = "123456789012") {
  // The result is used without a test, so the address must be one that Begin accepts, such as the
  // 12 digits of the default.
  auto frame = detail::TFrame::Begin(address, c, length, di);
  for (const auto& [offset, bytes] : at) {
    // Offsets count from the frame's first byte: 10 is the DI and 11 the first data byte. They
    // must stay within the data, whose last byte is at 9 + length, or they would hit the CRC and
    // tail.
    for (std::size_t i = 0; i < bytes.size(); ++i) frame->At(offset + i) = bytes[i];
  }
  // Comes after the bytes are in place, because the CRC has to cover them. The 4G device name
  // yields the bare frame without an envelope.
  return frame->Finish(k4GDevice, 0);
}

// A data-set reply of `blocks` blocks, each block's bytes given relative to its start.
inline TBytes DataSetReply(std::size_t blocks,
                           const std::vector<std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>>& perBlock,
                           const char* address = "123456789012") {
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> at;
  for (std::size_t i = 0; i < perBlock.size(); ++i) {
    // A block has 48 bytes and the first starts at 11, so offset 4 of the second block is byte 11
    // + 48 + 4 = 63. Blocks without an entry stay zero; there must not be more entries than
    // blocks.
    for (const auto& [offset, bytes] : perBlock[i]) at.emplace_back(11 + 48 * i + offset, bytes);
  }
  // The extra 1 is the DI: two blocks give 97. Five blocks give 241, and a sixth would no longer
  // fit the one-byte length.
  return ReplyFrame(0x91, 0x08, static_cast<std::uint8_t>(48 * blocks + 1), at, address);
}

// An envelope as a gateway sends it: the meter frame (or nothing, for a status report), the status
// byte (00H: delivered; anything else: the down-link failed), a valid CRC and the tail FEH.
inline TBytes ReceivedEnvelope(const TBytes& frame, std::uint8_t status = 0x00) {
  TBytes e;
  e.reserve(frame.size() + 17);
  for (std::uint8_t b : {0xFF, 0xFF, 0x2C, 0x1B, 0x0A, 0x00, 0xEE, 0x02}) e.push_back(b);
  e.push_back(status);
  for (std::uint8_t b : {0xA1, 0xA2, 0xA3, 0xA4}) e.push_back(b);
  for (std::uint8_t b : frame) e.push_back(b);
  e.push_back(0xFF);
  // Counts from offset 5 to the end of the CRC, which is why the two CRC bytes not yet added are
  // included. A 14-byte frame gives 28 + 2 - 5 = 25, and a status report without a frame gives 11.
  // Frames above 244 bytes would overflow the byte.
  e[5] = static_cast<std::uint8_t>(e.size() + 2 - 5);
  // Covers the length byte up to the byte just added: for a length of 25 that is 23 bytes, offsets
  // 5 to 27. The length must already be in place.
  const std::uint16_t crc = CalcCRC16(std::span(e).subspan(5, e[5] - 2));
  e.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  e.push_back(static_cast<std::uint8_t>(crc >> 8));
  // Added last, outside both the length and the CRC. CheckGatewayData expects an envelope without
  // it.
  e.push_back(0xFE);
  return e;
}

struct TReplyExample {
  const char* name;
  TBytes frame;
  // One character for each road, with 1 for a road that has a block in the reply; it matters for
  // the 0811 data set.
  const char* roadMask;
  // Compared as text, so the order of the members and the way numbers are written count too. Empty
  // when the frame gives no JSON.
  std::string json;    // the whole expected text
  std::string reason;  // the expected reason
};

inline std::vector<TReplyExample> ReplyExamples() {
  // The members between road and balance for a block of zeros; those two are added by the example
  // that uses it.
  const std::string zeroBlock =
      R"("switchCount":0,"elecZ":0,"elecJ":0,"elecF":0,"elecP":0,"elecG":0,"voltage":0,"current":0,)"
      R"("efficiency":0,"efficiencyFactor":0,"frequency":0,"deviceState":"0000000000000000",)"
      R"("temperatureIn":0,"temperatureOut":0,"temperatureInside":0,)";
  // Multi-byte values come low byte first. In 0811 blocks follow the 1s of the mask: 0011 names
  // roads 3 and 4, a block beyond the last 1 gets road -1, and "abc" falls back to the default
  // mask. Bytes 50 34 12 00 are the digits 00123450, or 1234.5, while the balance is a signed
  // binary number in hundredths, 9C FF FF FF being -100 and thus -1. A rate with a 0AH byte
  // becomes 0, but the 8711 and 8A11 fields keep such digits as strings, "000A" and "0B".
  return {
      {"0311 clock", ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}}), "1100",
       R"({"command":"0311","deviceTime":"2024-06-15 12:34:56"})", ""},
      {"0511 rates",
       ReplyFrame(0x91, 0x05, 17,
                  {{11, {0x45, 0x23, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x30}}}),
       "1100", R"({"command":"0511","topRate":1.2345,"peakRate":0.8,"flatRate":0.6,"valleyRate":0.3})", ""},
      {"0511 a 0AH byte gives 0", ReplyFrame(0x91, 0x05, 17, {{11, {0x45, 0x0A, 0x01, 0x00, 0x00, 0x80}}}), "1100",
       R"({"command":"0511","topRate":0,"peakRate":0.8,"flatRate":0,"valleyRate":0})", ""},
      {"0811 roads 3 and 4, elecZ 1234.5, sums, balance -1",
       DataSetReply(2, {{{4, {0x50, 0x34, 0x12, 0x00}}, {26, {0x00, 0x15, 0x00}}, {44, {0x9C, 0xFF, 0xFF, 0xFF}}},
                        {{4, {0x99, 0x99, 0x99, 0x99}}, {26, {0x50, 0x22, 0x00}}, {44, {0x10, 0x27, 0x00, 0x00}}}}),
       "0011",
       R"({"command":"0811","list":[{"road":3,"switchCount":0,"elecZ":1234.5,"elecJ":0,"elecF":0,"elecP":0,)"
       R"("elecG":0,"voltage":0,"current":1.5,"efficiency":0,"efficiencyFactor":0,"frequency":0,)"
       R"("deviceState":"0000000000000000","temperatureIn":0,"temperatureOut":0,"temperatureInside":0,)"
       R"("balance":-1},{"road":4,"switchCount":0,"elecZ":1000000,"elecJ":0,"elecF":0,"elecP":0,"elecG":0,)"
       R"("voltage":0,"current":2.25,"efficiency":0,"efficiencyFactor":0,"frequency":0,)"
       R"("deviceState":"0000000000000000","temperatureIn":0,"temperatureOut":0,"temperatureInside":0,)"
       R"("balance":100}],"elecZA":1001234.5,"elecJA":0,"elecFA":0,"elecPA":0,"elecGA":0,"currentA":3.75,)"
       R"("efficiencyA":0,"balanceA":100})",
       ""},
      {"0811 mask 0100: the second block has no road", DataSetReply(2, {}), "0100",
       R"({"command":"0811","list":[{"road":2,)" + zeroBlock + R"("balance":0},{"road":-1,)" + zeroBlock +
           R"("balance":0}],"elecZA":0,"elecJA":0,"elecFA":0,"elecPA":0,"elecGA":0,"currentA":0,)"
           R"("efficiencyA":0,"balanceA":0})",
       ""},
      {"0811 every field of a block",
       DataSetReply(1, {{{0, {0x34, 0x12, 0x00, 0x00}},
                         {8, {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0, 0, 0}},
                         {24, {0x05, 0x22, 0x00, 0x15, 0x00, 0x00, 0x25, 0x00, 0x90, 0x09, 0x00, 0x50, 0x05, 0x80}},
                         {38, {0x55, 0x02, 0x05, 0x01, 0x00, 0x10}}}}),
       "abc",
       R"({"command":"0811","list":[{"road":1,"switchCount":1234,"elecZ":0,"elecJ":0.01,"elecF":0.02,)"
       R"("elecP":0.03,"elecG":0.04,"voltage":220.5,"current":1.5,"efficiency":2.5,"efficiencyFactor":0.99,)"
       R"("frequency":50,"deviceState":"1000000000000101","temperatureIn":25.5,"temperatureOut":10.5,)"
       R"("temperatureInside":100,"balance":0}],"elecZA":0,"elecJA":0.01,"elecFA":0.02,"elecPA":0.03,)"
       R"("elecGA":0.04,"currentA":1.5,"efficiencyA":2.5,"balanceA":0})",
       ""},
      {"8511 day flags", ReplyFrame(0x91, 0x85, 177, {{12, {0x80, 0x30, 0x08, 0x00, 0x18}}, {37, {0x01}}}), "1100",
       [] {
         // Written by a loop because the text has 7 days of six groups that differ in few places.
         std::string s = R"({"command":"8511","list":[)";
         for (int d = 0; d < 7; ++d) {
           if (d > 0) s += ",";
           // The frame has 80H in the flag of d0 and 01H in that of d1 at offset 12 + 25 = 37. d1
           // is still expected as disabled, so the value 01H does not count as enabled.
           s += R"({"name":"d)" + std::to_string(d) + R"(","enable":)" + (d == 0 ? "true" : "false");
           for (int g = 1; g <= 6; ++g) {
             // Times were put only into the first group of d0: 30 08 and 00 18 are minute before
             // hour, 08:30 and 18:00. The zeros elsewhere read as 00:00.
             const bool first = d == 0 && g == 1;
             s += R"(,"g)" + std::to_string(g) + R"(":{"startTime":")" + (first ? "08:30" : "00:00") +
                  R"(","endTime":")" + (first ? "18:00" : "00:00") + R"("})";
           }
           s += "}";
         }
         return s + "]}";
       }(),
       ""},
      {"8611 disabled", ReplyFrame(0x91, 0x86, 13, {{12, {0x00, 0x30, 0x08, 0x15, 0x06, 0x24}}}), "1100",
       R"({"command":"8611","enable":false,"startTime":"2000-01-01 00:00:00","endTime":"2000-01-01 00:00:00"})", ""},
      {"8611 enabled",
       ReplyFrame(0x91, 0x86, 13, {{12, {0x01, 0x30, 0x08, 0x15, 0x06, 0x24, 0x00, 0x18, 0x20, 0x06, 0x24}}}), "1100",
       R"({"command":"8611","enable":true,"startTime":"2024-06-15 08:30:00","endTime":"2024-06-20 18:00:00"})", ""},
      {"8711 group 2",
       ReplyFrame(0x91, 0x87, 44, {{19, {0x01, 0x00, 0x15, 0x00, 0x30, 0x50, 0x90}}, {26, {0x00, 0x0A, 0x00}}}), "1100",
       R"({"command":"8711","list":[{"name":"g1","enable":false,"powerStart":0,"powerEnd":0,"PFStart":0,"PFEnd":0},)"
       R"({"name":"g2","enable":true,"powerStart":1500,"powerEnd":3000,"PFStart":50,"PFEnd":90},)"
       R"({"name":"g3","enable":false,"powerStart":"000A","powerEnd":0,"PFStart":0,"PFEnd":0},)"
       R"({"name":"g4","enable":false,"powerStart":0,"powerEnd":0,"PFStart":0,"PFEnd":0},)"
       R"({"name":"g5","enable":false,"powerStart":0,"powerEnd":0,"PFStart":0,"PFEnd":0},)"
       R"({"name":"g6","enable":false,"powerStart":0,"powerEnd":0,"PFStart":0,"PFEnd":0}]})",
       ""},
      {"8811 time limits", ReplyFrame(0x91, 0x88, 33, {{12, {0x01, 0x30, 0x08, 0x00, 0x25, 0x01}}}), "1100",
       R"({"command":"8811","enable":true,"list":[{"name":"g1","time":"08:30","power":12500},)"
       R"({"name":"g2","time":"00:00","power":0},{"name":"g3","time":"00:00","power":0},)"
       R"({"name":"g4","time":"00:00","power":0},{"name":"g5","time":"00:00","power":0},)"
       R"({"name":"g6","time":"00:00","power":0}]})",
       ""},
      {"8911 plain bytes", ReplyFrame(0x91, 0x89, 7, {{12, {3, 10, 200, 255, 0}}}), "1100",
       R"({"command":"8911","trippingTotalNum":3,"malignantLoadTripping":10,"delayClosingTime":200,)"
       R"("trippingCurrNum":255,"powerJumpValue":0})",
       ""},
      {"8A11 protection", ReplyFrame(0x91, 0x8A, 10, {{11, {0x50, 0x26, 0x05, 0x00, 0x17, 0x10, 0x50, 0x08, 0x0B}}}),
       "1100",
       R"({"command":"8A11","overvoltage":265,"overvoltageTime":5,"undervoltage":170,"undervoltageTime":10,)"
       R"("overTemperature":85,"overTemperatureTime":"0B"})",
       ""},
      {"211C state word", ReplyFrame(0x9C, 0x21, 3, {{11, {0x05, 0x80}}}), "1100",
       R"({"command":"211C","deviceState":"1000000000000101"})", ""},
      {"6414 write reply", ReplyFrame(0x94, 0x64, 3, {{11, {0x01, 0x00}}}), "1100",
       R"({"command":"6414","deviceState":"0000000000000001"})", ""},
      {"error reply 02", ReplyFrame(0xCC, 0x02, 1), "1100", "", "错误代码[02]"},
      {"unknown DI", ReplyFrame(0x91, 0x04, 1), "1100", "", ""},
      {"control code not a reply", ReplyFrame(0x11, 0x03, 1), "1100", "", ""},
  };
}

// A frame of every reply kind the decoder knows (the examples above, and each write and control
// reply), with the rates whose canonical number form differs from the decoder's (0.0001 is "1e-04"
// in the decoder's text), for the checks that the reply to the platform embeds a decoded reply as
// the canonical writer writes it.
struct TReplyKind {
  std::string name;
  TBytes frame;
  std::string roadMask;
};

inline std::vector<TReplyKind> EveryReplyKind() {
  std::vector<TReplyKind> kinds;
  for (const TReplyExample& e : ReplyExamples()) kinds.push_back({e.name, e.frame, e.roadMask});
  for (const std::uint8_t di : {0x05, 0x64, 0x66, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A}) {
    kinds.push_back({"write reply " + std::to_string(di), ReplyFrame(0x94, di, 3, {{11, {0x21, 0x43}}}), "1100"});
  }
  for (const std::uint8_t di : {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2C, 0x2D}) {
    kinds.push_back({"control reply " + std::to_string(di), ReplyFrame(0x9C, di, 3, {{11, {0xFF, 0x7F}}}), "1100"});
  }
  kinds.push_back({"0511 rates below 0.001",
                   ReplyFrame(0x91, 0x05, 17,
                              {{11, {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x99}}}),
                   "1100"});
  kinds.push_back({"0811 four full blocks",
                   DataSetReply(4, {{{4, {0x99, 0x99, 0x99, 0x99}}, {24, {0x99, 0x99, 0x99, 0x99, 0x99}}},
                                    {{28, {0x99, 0x99, 0x99}}, {44, {0x01, 0x00, 0x00, 0x80}}},
                                    {{12, {0x01, 0x00, 0x00, 0x00}}, {44, {0xFF, 0xFF, 0xFF, 0x7F}}},
                                    {{32, {0x99, 0x99, 0x99, 0x99}}}}),
                   "1111"});
  return kinds;
}

}  // namespace vantrel::test
