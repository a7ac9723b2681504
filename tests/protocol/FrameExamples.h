// The protocol's byte-exact examples, shared by the unit tests and the meterframe tests.
// Hex texts may hold spaces and "XX*n" for n repeats of byte XX.
#pragma once

#include <string>
#include <vector>

#include "service/core/Types.h"

namespace vantrel::test {

// Pairs the parameter JSON of meter commands with the exact bytes they must turn into, and turns
// the table's compact hex notation back into those bytes. A test walks FrameExamples(), feeds an
// entry's inputs to the code under test and passes the entry's hex through ExpandHex before
// comparing, because the stored text holds spaces and repeat counts. Nothing is shared between
// calls except the constant table.
struct TFrameExample {
  const char* name;
  // The meter number's digit pairs appear in the frame in reverse order: 123456789012 gives 12 90
  // 78 56 34 12 between the two 68 bytes.
  const char* json;     // the command's parameter JSON
  // Any other value is a gateway number, written low byte first into an envelope around the
  // meter's frame: 0A1B2C gives 2C 1B 0A after the leading FF FF.
  const char* gateway;  // "4G_ELEC_DEVICE" for a meter's own link
  int way;
  // Only the clock broadcast needs it, where 2024-06-15 12:34:56 gives 56 34 12 15 06 24; "write
  // clock" takes the same moment from deviceTime in its JSON.
  const char* time;     // local time for clock commands ("" when not needed)
  // The second byte after the second 68 counts the data bytes after expansion, so a changed repeat
  // must agree with it: in "holiday off" 0D is 13, for 86, 01 and eleven zeros.
  const char* hex;      // the expected frame or envelope
};

inline const std::vector<TFrameExample>& FrameExamples() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // pointers into the table stay valid between tests.
  static const std::vector<TFrameExample> examples = {
      {"read clock", R"({"electricDeviceNum":"123456789012","command":"0311"})", "4G_ELEC_DEVICE", 0, "",
       "68 12 90 78 56 34 12 68 11 01 03 01 77 16"},
      {"read clock via gateway", R"({"electricDeviceNum":"123456789012","command":"0311"})", "0A1B2C", 2, "",
       "FF FF 2C 1B 0A 15 EE 02 11 68 12 90 78 56 34 12 68 11 01 03 01 77 16 FF 2A D6 FE"},
      {"read data set 1", R"({"electricDeviceNum":"123456789012","command":"0811","road":"1100","dataNum":1})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 11 03 08 30 01 C2 89 16"},
      {"remote control", R"({"electricDeviceNum":"123456789012","command":"211C","road":1,"state":"1C"})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 1C 03 21 01 1C D7 45 16"},
      {"road ability", R"({"electricDeviceNum":"123456789012","command":"231C","road":2,"value":"1001000110100"})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 1C 04 23 02 34 12 B1 A1 16"},
      {"buy electricity",
       R"({"electricDeviceNum":"123456789012","command":"6414","billNo":"20240615","value":123.45,"type":1})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 0F 64 15 06 24 20 45 23 01 80 00*6 92 D8 16"},
      {"set quantity", R"({"electricDeviceNum":"123456789012","command":"2D1C","road":1,"value":1234.5})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 1C 12 2D 01 00*8 50 34 12 00 00*4 4B 4A 16"},
      {"write clock",
       R"({"electricDeviceNum":"123456789012","command":"6614","deviceTime":"2024-06-15 12:34:56"})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 07 66 56 34 12 15 06 24 B7 F2 16"},
      {"clock broadcast", R"({"electricDeviceNum":"999999999999","command":"6618"})", "4G_ELEC_DEVICE", 0,
       "2024-06-15 12:34:56", "68 99 99 99 99 99 99 68 18 07 66 56 34 12 15 06 24 A7 47 16"},
      {"tariffs",
       R"({"electricDeviceNum":"123456789012","command":"0514","topRate":1.2345,"peakRate":0.8,"flatRate":0.6,"valleyRate":0.3})",
       "4G_ELEC_DEVICE", 0, "",
       "68 12 90 78 56 34 12 68 14 11 05 45 23 01 00 00 80 00 00 00 60 00 00 00 30 00 00 7D 77 16"},
      {"protection",
       R"({"electricDeviceNum":"123456789012","command":"8A14","overvoltage":250.5,"overvoltageTime":5,"undervoltage":180,"undervoltageTime":10,"overTemperature":85.3,"overTemperatureTime":3})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 11 8A 05 25 05 00 18 10 53 08 03 00*7 34 E5 16"},
      {"holiday on",
       R"({"electricDeviceNum":"123456789012","command":"8614","road":1,"startTime":"2024-10-01 08:00:00","endTime":"2024-10-07 18:30:00"})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 0D 86 01 01 00 08 01 10 24 30 18 07 10 24 11 43 16"},
      {"holiday off",
       R"({"electricDeviceNum":"123456789012","command":"8614","road":1,"enable":false,"startTime":"2024-10-01 08:00:00","endTime":"2024-10-07 18:30:00"})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 0D 86 01 00*11 29 81 16"},
      {"abnormal trip",
       R"({"electricDeviceNum":"123456789012","command":"8914","road":1,"trippingTotalNum":3,"malignantLoadTripping":1,"delayClosingTime":30,"trippingCurrNum":2,"powerJumpValue":10})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 08 89 01 03 01 1E 02 0A 00 52 50 16"},
      {"time-divided limits",
       R"({"electricDeviceNum":"123456789012","command":"8814","road":1,"list":[{"name":"g1","time":"08:30","power":5000}]})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 21 88 01 01 30 08 00 50 00 00*25 3F 80 16"},
      {"malignant-load limits",
       R"({"electricDeviceNum":"123456789012","command":"8714","road":1,"list":[{"name":"g2","powerStart":1500,"powerEnd":3000,"PFStart":50,"PFEnd":90}]})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 2C 87 01 00*7 01 00 15 00 30 50 90 00*28 A1 F4 16"},
      {"power on/off schedule",
       R"({"electricDeviceNum":"123456789012","command":"8514","road":1,"list":[{"name":"d1","g1":{"startTime":"07:30","endTime":"22:00"}}]})",
       "4G_ELEC_DEVICE", 0, "", "68 12 90 78 56 34 12 68 14 B1 85 01 00*25 80 30 07 00 22 00*20 00*125 34 B9 16"},
  };
  return examples;
}

// "68 00*3 16" → 68 00 00 00 16.
inline TBytes ExpandHex(const std::string& text) {
  TBytes out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Spaces are skipped only between items; one before the star would leave "*7" to be read as a
    // byte, and stoi would throw.
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(std::stoi(text.substr(pos, 2), nullptr, 16));
    pos += 2;
    int repeat = 1;
    if (pos < text.size() && text[pos] == '*') {
      std::size_t used = 0;
      // stoi stops at the first character that is not a digit and reports how many it read, so
      // counts may have any length: for "*125 34" used is 3 and pos moves on by 4, to the space.
      // That space is required, since "00*3 16" without it would ask for 316 zeros.
      repeat = std::stoi(text.substr(pos + 1), &used);
      pos += 1 + used;
    }
    // A count of 0 adds nothing; a negative one would become a huge size in the cast, so counts
    // must not be below zero.
    out.insert(out.end(), static_cast<std::size_t>(repeat), byte);
  }
  return out;
}

}  // namespace vantrel::test
