// Stand-alone routines shared across the service: text and number formats of frames and log lines,
// date parsing, bit setting, the local clock, the program's version and memory use.
// They hold no state and take no locks; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"

namespace vantrel {

// "yyyy-mm-dd[ hh:mm[:ss]]" as a date-time; the current local time when the text is not one.
TDateTime ParseDateTime(std::string_view text, const TClock& clock);

// `value` times 10^k (k 1..4; other k: unscaled), kept in single precision, rounded half away from
// zero, sign dropped, written with at least `digits` digits. Empty for a value that is not finite.
std::string FormatScaled(double value, std::uint8_t k, std::uint8_t digits);

// Two uppercase hexadecimal digits per byte, no separators.
std::string BytesToHexStr(std::span<const std::uint8_t> bytes);

// Text from outside fit for one log line: each control character as \xNN, cut after `max` bytes
// (marked "...").
std::string PrintableText(std::string_view text, std::size_t max = 200);

// A URL fit for a log: credentials in it (scheme://user:password@host) are replaced by "***".
std::string RedactUrl(std::string_view url);

// Removes every CR LF pair, then every run of two spaces (left to right, without overlap).
std::string RemoveLineBreaks(std::string_view text);

// 16 characters '0'/'1', bit 15 first.
std::string WordToBinStr(std::uint16_t value);

// Set or clear bit n (0..7 / 0..15); a bit number out of range changes nothing.
void SetByteBit(std::uint8_t& value, int bit, bool on);
void SetWordBit(std::uint16_t& value, int bit, bool on);

inline const std::string& IfThenStr(bool condition, const std::string& whenTrue, const std::string& whenFalse) {
  return condition ? whenTrue : whenFalse;
}
inline std::string_view IfThenStr(bool condition, std::string_view whenTrue, std::string_view whenFalse) {
  return condition ? whenTrue : whenFalse;
}

// Sets the machine's clock to the local date-time; false when not permitted or not a valid time.
bool SetLocalClock(TDateTime localTime);

// The program's version "major.minor.release.build" ("unknown" when the build carries none).
std::string GetFileVersionStr();

// This process's resident memory in bytes, truncated to 32 bits. Throws std::system_error when
// the operating system cannot tell.
std::uint32_t GetProcessMemory();

}  // namespace vantrel
