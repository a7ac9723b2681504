// meterframe: a command-line tool for field engineers, built on the service's own protocol code.
//   meterframe build '<parameter JSON>' [--gateway ID] [--way N] [--time 'yyyy-mm-dd hh:mm:ss']
//   meterframe check HEX            (a device frame: "OK" or the reason it is refused)
//   meterframe check --envelope HEX (an envelope from a gateway: "OK" or "invalid")
//   meterframe crc HEX              (CRC-16 as four uppercase hexadecimal digits)
//   meterframe decode HEX [--road MASK] (a meter's reply as the JSON sent to the platform)
//   meterframe split [--gateway] HEX    (the whole messages the service takes out of a byte stream)
// Hexadecimal input may contain spaces and may be split over several arguments.
// Exit status: 0 success, 1 no frame / check failed, 2 bad input.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "service/core/DateTime.h"
#include "service/core/Utilities.h"
#include "service/protocol/CommandFrame.h"
#include "service/protocol/ReplyDecoder.h"
#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"
#include "service/transport/RingBuffers.h"

namespace {

using namespace vantrel;

constexpr int kExitRefused = 1;
constexpr int kExitBadInput = 2;

// Hexadecimal digits (spaces allowed anywhere) as bytes; nothing, with `error` set, when malformed.
std::optional<TBytes> ParseHexInput(const std::vector<std::string>& parts, std::string& error) {
  std::string digits;
  for (const std::string& part : parts) {
    for (const char c : part) {
      if (c == ' ' || c == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        error = std::string("not a hexadecimal digit: '") + c + "'";
        return std::nullopt;
      }
      digits.push_back(c);
    }
  }
  if (digits.size() % 2 != 0) {
    error = "odd number of hexadecimal digits (" + std::to_string(digits.size()) + ")";
    return std::nullopt;
  }
  TBytes bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// A clock fixed at the time given on the command line.
class TFixedClock final : public TClock {
 public:
  explicit TFixedClock(WallTime t) : fTime(t) {}
  WallTime Now() const override { return fTime; }
  SteadyTime Steady() const override { return SteadyTime{}; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  WallTime fTime;
};

int Build(const std::string& json, const std::string& gateway, int way, const std::string& time) {
  if (way < 0 || way > 255) {
    std::cerr << "meterframe: --way must be 0..255\n";
    return kExitBadInput;
  }
  std::optional<TFixedClock> fixed;
  if (!time.empty()) {
    const auto t = ParseLocalTime(time);
    if (!t) {
      std::cerr << "meterframe: --time must be 'yyyy-mm-dd hh:mm:ss'\n";
      return kExitBadInput;
    }
    fixed.emplace(FromLocalTime(*t));
  }
  if (gateway != k4GDevice && way > 4) {
    std::cerr << "meterframe: way " << way << " is above 4; dispatch does not send to it\n";
    return kExitRefused;
  }
  const TCommandFrame result = BuildCommandFrame(json, gateway, static_cast<std::uint8_t>(way),
                                                 fixed ? static_cast<const TClock&>(*fixed) : SystemClock());
  if (result.status != TCommandStatus::Built) {
    std::cerr << result.reason << "\n";
    return kExitRefused;
  }
  std::cout << BytesToHexStr(result.frame) << "\n";
  return 0;
}

int Decode(const TBytes& frame, const std::string& road) {
  std::string reason;
  if (!CheckDeviceData(frame, reason)) {
    std::cerr << "meterframe: not a valid frame: " << reason << "\n";
    return kExitRefused;
  }
  try {
    const TMeterReply reply = DecodeReply(frame, road);
    std::cout << reply.Json << "\n";
    if (!reply.Reason.empty()) std::cout << "reason: " << reply.Reason << "\n";
    return 0;
  } catch (const TReplyError& e) {
    std::cerr << "meterframe: " << e.what() << "\n";
    return kExitRefused;
  }
}

int Split(const TBytes& stream, bool gateway) {
  // Fed in pieces no larger than a receive, as the service's ring sees them.
  TMRingBuffer ring(64 * 1024);
  std::uint8_t message[TMRingBuffer::kWindow];
  std::int32_t length = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t piece = std::min<std::size_t>(stream.size() - at, 4096);
    ring.WriteEx(stream.data() + at, static_cast<std::int32_t>(piece));
    at += piece;
    while (ring.ReadEx(message, length, gateway)) {
      std::cout << BytesToHexStr(std::span(message, static_cast<std::size_t>(length))) << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"meterframe: a tool for field engineers and scripts. It builds the frame the service would send to a\n"
               "meter for a platform command, and checks, decodes and splits what meters and gateways send,\n"
               "with the service's own protocol code."};
  app.require_subcommand(1);

  std::string json;
  std::string gateway(k4GDevice);
  int way = 0;
  std::string time;
  auto* build = app.add_subcommand("build", "Print the frame (or envelope) dispatch would send for a command");
  build->add_option("json", json, "The command's parameter JSON (electricDeviceNum, command, parameters)")->required();
  build->add_option("--gateway", gateway, "Gateway ID (default 4G_ELEC_DEVICE: no envelope)");
  build->add_option("--way", way, "The gateway's channel (0..4)");
  build->add_option("--time", time, "Local time for clock commands instead of now: 'yyyy-mm-dd hh:mm:ss'");

  std::vector<std::string> checkHex;
  bool envelope = false;
  auto* check = app.add_subcommand("check", "Check a device frame (or with --envelope, a gateway envelope)");
  check->add_flag("--envelope", envelope, "The bytes are an envelope received from a gateway");
  check->add_option("hex", checkHex, "The bytes as hexadecimal digits")->required();

  std::vector<std::string> crcHex;
  auto* crc = app.add_subcommand("crc", "Print the CRC-16 of the bytes");
  crc->add_option("hex", crcHex, "The bytes as hexadecimal digits")->required();

  std::vector<std::string> decodeHex;
  std::string road(kDefaultRoadMask);
  auto* decode = app.add_subcommand("decode", "Print the JSON the service sends for a meter's reply frame");
  decode->add_option("hex", decodeHex, "The reply frame as hexadecimal digits")->required();
  decode->add_option("--road", road, "Road mask of the command in flight (4 characters 0/1; default 1100)");

  std::vector<std::string> splitHex;
  bool splitGateway = false;
  auto* split = app.add_subcommand("split", "Print every whole message taken out of a byte stream, one per line");
  split->add_flag("--gateway", splitGateway, "Gateway port: envelopes and registration texts (default: device port)");
  split->add_option("hex", splitHex, "The bytes as hexadecimal digits")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitBadInput;
  }

  if (*build) return Build(json, gateway, way, time);

  std::string error;
  const auto bytes =
      ParseHexInput(*check ? checkHex : *crc ? crcHex : *decode ? decodeHex : splitHex, error);
  if (!bytes) {
    std::cerr << "meterframe: " << error << "\n";
    return kExitBadInput;
  }
  if (*decode) return Decode(*bytes, road);
  if (*split) return Split(*bytes, splitGateway);
  if (*crc) {
    std::printf("%04X\n", CalcCRC16(*bytes));
    return 0;
  }
  if (envelope) {
    const bool ok = CheckGatewayData(*bytes);
    std::cout << (ok ? "OK" : "invalid") << "\n";
    return ok ? 0 : kExitRefused;
  }
  std::string reason;
  const bool ok = CheckDeviceData(*bytes, reason);
  std::cout << (ok ? "OK" : reason) << "\n";
  return ok ? 0 : kExitRefused;
}
