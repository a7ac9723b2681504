// The meter side of the wire protocol, for the test peer that plays gateways and meters against the
// real service: cutting the service's byte stream into messages (envelopes, device frames and the
// two fixed heartbeats), the meters' replies (TMeterState: what one meter remembers), and wrapping
// them in a gateway's envelope. Written from the wire layouts, independently of the service's own
// builders, so that the tests check the service against a second reading of the protocol.
// Functions of their arguments only; a TMeterState belongs to one thread (the simulator's loop).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peer {

using TBytes = std::vector<std::uint8_t>;

// What the service sent, cut from the stream of one link.
struct TMessage {
  enum class TKind { Frame, Envelope, GatewayHeartbeat, MeterHeartbeat, Malformed } kind = TKind::Malformed;
  TBytes raw;          // every byte of the message as received
  TBytes frame;        // the device frame (Frame, Envelope)
  std::uint8_t way = 0;                   // Envelope: the channel the service addressed
  std::array<std::uint8_t, 3> gatewayId{};  // Envelope: the ID bytes as sent (lowest pair first)
  std::string problem;  // Malformed: why
};

// Takes the next whole message off the front of `stream` (the bytes the service sent on one link)
// and returns it, or nothing while the stream holds only part of one. Bytes that start no known
// message are returned as one Malformed message, so nothing is silently skipped.
std::optional<TMessage> TakeGatewayMessage(TBytes& stream);
std::optional<TMessage> TakeDeviceMessage(TBytes& stream);

// A device frame's fields (offsets of the wire layout).
struct TFrameView {
  std::array<std::uint8_t, 6> address{};  // wire order (least significant pair first)
  std::uint8_t control = 0;
  std::uint8_t di = 0;
  std::span<const std::uint8_t> params;  // the data after the DI
};
// Checks the frame's start bytes, length, CRC and end byte; nothing when any is wrong (`why` says
// which).
std::optional<TFrameView> ReadFrame(std::span<const std::uint8_t> frame, std::string& why);

// The wire order of a 12-character address text and back (uppercase hexadecimal text).
std::array<std::uint8_t, 6> AddressBytes(const std::string& text);
std::string AddressText(std::span<const std::uint8_t, 6> bytes);
// The envelope form of a gateway ID (its last six hexadecimal digits, lowest pair first).
std::array<std::uint8_t, 3> GatewayIdBytes(const std::string& id);

// A device frame: 68 address 68 C L data CRC 16.
TBytes BuildFrame(std::span<const std::uint8_t, 6> address, std::uint8_t control, std::span<const std::uint8_t> data);
// An envelope from a gateway to the service: FF FF id N EE way status 4×00 frame FF CRC FE, with
// N = frame length + 11. `status` 0 carries a reply; any other value reports a failed downlink.
TBytes BuildGatewayEnvelope(std::span<const std::uint8_t, 3> gatewayId, std::uint8_t way, std::uint8_t status,
                            std::span<const std::uint8_t> frame);

// The command code of a request ("0311", "6614"): DI and control code as hexadecimal digits.
std::string CommandCode(std::uint8_t di, std::uint8_t control);

// What one simulated meter remembers between commands, so that its answers follow its history: the
// clock set by 6614 and the broadcasts, energy counters that grow with time (and are zeroed or set
// by 2C1C/2D1C), a balance that every purchase raises, the relay state changed by 211C/221C, and
// the parameter blocks (tariffs, schedules, limits) read back as they were last written.
struct TMeterState {
  std::uint16_t stateWord = 0x0001;  // bit 0: relay closed
  std::int64_t balanceHundredths = 10000;
  std::array<std::uint64_t, 4> energyHundredths{124456, 125456, 126456, 127456};  // per road, in 0.01 kWh
  std::int64_t energyTime = 0;   // host time (s) up to which the counters have grown; 0: not yet
  std::int64_t clockOffset = 0;  // seconds the meter's clock is ahead of the host's
  std::uint32_t switchCount = 0;
  std::uint32_t readings = 0;
  std::map<std::uint8_t, TBytes> blocks;  // parameter block (the data after the DI) by DI, as written
};

struct TReply {
  TBytes frame;        // the reply frame; empty: no reply
  std::string command; // the request's command code
  bool error = false;  // an error reply (unknown command or parameter block of the wrong size)
};

// The meter's answer to one request frame: a well-formed reply to every command the service sends
// (reads, writes, controls, purchases, clock settings and the two clock broadcasts), and an error
// reply carrying `errorCode` for a command it does not know. `now` is the host's clock (seconds
// since the epoch); the meter's own clock is `now` + its offset, reported as local time.
TReply AnswerRequest(const TFrameView& request, TMeterState& meter, std::uint8_t errorCode, std::int64_t now);
// An error reply (control code CCH) from the meter at `address` carrying `errorCode`.
TBytes ErrorReply(std::span<const std::uint8_t, 6> address, std::uint8_t errorCode);
// Sets the meter's clock from the six BCD bytes second, minute, hour, day, month, year (as 6614
// and the broadcasts carry them); false, and the clock left alone, when they are no valid time.
bool SetMeterClock(TMeterState& meter, std::span<const std::uint8_t> clock, std::int64_t now);

std::string HexText(std::span<const std::uint8_t> bytes);
// Hexadecimal text (spaces allowed) to bytes; nothing for an odd count or a non-hexadecimal digit.
std::optional<TBytes> ParseHex(const std::string& text);

}  // namespace peer
