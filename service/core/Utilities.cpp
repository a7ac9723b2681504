/*
 * Independent helpers that share no state: they parse times, format numbers, bytes and bits as
 * text, change single bits, and prepare text for output. ParseDateTime may read the clock, and
 * SetLocalClock and GetProcessMemory go to the operating system.
 */
#include "service/core/Utilities.h"

#include <fmt/format.h>

#include <cmath>

#include "service/core/os/SystemInfo.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION ""
#endif

namespace vantrel {

// Text that does not parse gives the current time, so a caller cannot tell a bad text from one
// that says now.
TDateTime ParseDateTime(std::string_view text, const TClock& clock) {
  if (const auto parsed = ParseLocalTime(text)) return EncodeDateTime(*parsed);
  return NowDateTime(clock);
}

// Multiplies by 10^k, rounds, and pads with zeros to at least the given digits: 1.25 with k 1 and
// digits 4 gives 0013. A k outside 1 to 4 leaves the value unscaled, the sign is dropped, and a
// longer number is not cut.
std::string FormatScaled(double value, std::uint8_t k, std::uint8_t digits) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  const double product = value * (k >= 1 && k <= 4 ? kScale[k] : 1.0);
  // The product is kept in single precision on purpose: meters are fed exactly what the
  // reference implementation computes, including its lost low digits above 2^24.
  const double single = static_cast<double>(static_cast<float>(product));
  if (!std::isfinite(single)) return {};
  // Halves are rounded away from zero by hand; formatting 2.5 directly with .0f would give 2, not
  // 3.
  double whole = std::trunc(single);
  const double fraction = single - whole;
  if (fraction >= 0.5) whole += 1.0;
  if (fraction <= -0.5) whole -= 1.0;
  return fmt::format("{:0{}.0f}", std::fabs(whole), digits);
}

std::string BytesToHexStr(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// max counts input bytes, so escapes can make the result longer. Reading them as unsigned char
// lets bytes from 0x80 up, as in UTF-8, pass unchanged.
std::string PrintableText(std::string_view text, std::size_t max) {
  std::string out;
  for (const unsigned char c : text.substr(0, max)) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

namespace {

// pattern must not be empty, or pos would never advance. Text joined by a removal is not searched
// again.
std::string RemoveAll(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(pattern, pos)) != std::string_view::npos; pos = hit + pattern.size()) {
    out.append(text.substr(pos, hit - pos));
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authorityStart = scheme + 3;
  // The search for @ stops here, so that one in the path or query is not taken for the end of a
  // user part.
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto authority = url.substr(authorityStart, authorityEnd == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : authorityEnd - authorityStart);
  // The last @ counts, so a password that contains one is hidden whole: user:a@b@host becomes
  // ***@host.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + "***" + std::string(url.substr(authorityStart + at));
}

// Line breaks go first, so single blanks on either side of one meet and vanish as a pair.
std::string RemoveLineBreaks(std::string_view text) { return RemoveAll(RemoveAll(text, "\r\n"), "  "); }

std::string WordToBinStr(std::uint16_t value) {
  std::string out(16, '0');
  for (int bit = 15; bit >= 0; --bit) {
    if ((value >> bit) & 1U) out[static_cast<std::size_t>(15 - bit)] = '1';
  }
  return out;
}

// A bit number outside 0 to 7 leaves value as it was, without a report.
void SetByteBit(std::uint8_t& value, int bit, bool on) {
  if (bit < 0 || bit > 7) return;
  const auto mask = static_cast<std::uint8_t>(1U << bit);
  value = static_cast<std::uint8_t>(on ? (value | mask) : (value & ~mask));
}

void SetWordBit(std::uint16_t& value, int bit, bool on) {
  if (bit < 0 || bit > 15) return;
  const auto mask = static_cast<std::uint16_t>(1U << bit);
  value = static_cast<std::uint16_t>(on ? (value | mask) : (value & ~mask));
}

bool SetLocalClock(TDateTime localTime) {
  const TLocalTime local = DecodeDateTime(localTime);
  if (!IsValidLocalTime(local)) return false;
  // Linux has no broadcast of a clock change; programs that care watch the clock themselves.
  return os::SetSystemClock(FromLocalTime(local));
}

std::string GetFileVersionStr() {
  // An empty version is given as unknown, so the build-info label has a text to show.
  const std::string_view version = VANTREL_VERSION;
  return version.empty() ? std::string("unknown") : std::string(version);
}

std::uint32_t GetProcessMemory() { return static_cast<std::uint32_t>(os::ResidentSetSize()); }

}  // namespace vantrel
