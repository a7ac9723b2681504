/*
 * Builds the byte frames sent to electricity meters and checks the frames and envelopes that come
 * back. A command starts a TFrame with its control code, length and DI, fills the data from byte
 * 11 on, and calls Finish, which adds the CRC and end byte and passes the frame to GenGatewayData
 * for wrapping. Finish has to come last, since the CRC covers the data. A refusal at any of these
 * steps reaches the caller as an empty array. No state is kept between calls.
 */
#include "service/protocol/MeterFrames.h"

#include <string>

#include "service/protocol/FrameBuilder.h"
#include "service/protocol/ValueEncoding.h"
#include "service/protocol/Crc16.h"

namespace vantrel {

using detail::TFrame;

namespace {

constexpr std::uint8_t kStart = 0x68;
constexpr std::uint8_t kEnd = 0x16;

// The CRC is stored low byte first; CheckDeviceData and CheckGatewayData read it back in the same
// order.
void PutCrc(std::span<std::uint8_t> bytes, std::size_t from, std::size_t count, std::size_t at) {
  const std::uint16_t crc = CalcCRC16(bytes.subspan(from, count));
  bytes[at] = static_cast<std::uint8_t>(crc & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(crc >> 8);
}

// A builder whose data is the DI followed by the given bytes, as they are.
TBytes Simple(std::string_view gw, std::uint8_t way, std::string_view addr, std::uint8_t control, std::uint8_t di,
              std::initializer_list<std::uint8_t> data = {}) {
  // The length byte counts the DI as well as the data, hence the 1. A command without data has
  // length 1 and makes a 14-byte frame, the least CheckDeviceData accepts.
  auto frame = TFrame::Begin(addr, control, static_cast<std::uint8_t>(1 + data.size()), di);
  if (!frame) return {};
  std::copy(data.begin(), data.end(), frame->Span(11, data.size()).begin());
  return frame->Finish(gw, way);
}

// Takes the optional frame as it is, so a bad address and an unreadable clock text end in the same
// empty result. The clock fills six bytes, which with the DI gives the length 7 its callers pass.
TBytes ClockFrame(std::optional<TFrame> frame, std::string_view gw, std::uint8_t way, std::string_view clock) {
  if (!frame || !PutClock(frame->Span(11, 6), clock)) return {};
  return frame->Finish(gw, way);
}

}  // namespace

namespace detail {

// The 13 bytes beyond `length` are the ten up to and including the length byte, two of CRC and the
// end byte. `length` must be at least 1, because the DI at byte 10 is part of it. Data bytes a
// command does not set go out as zero.
TFrame::TFrame(std::uint8_t control, std::uint8_t length, std::uint8_t di) : fBytes(length + 13u, 0) {
  fBytes[0] = kStart;
  fBytes[7] = kStart;
  fBytes[8] = control;
  fBytes[9] = length;
  fBytes[10] = di;
}

std::optional<TFrame> TFrame::Begin(std::string_view meterAddr, std::uint8_t control, std::uint8_t length,
                                    std::uint8_t di) {
  // Only the number of characters is tested here, not whether they are digits.
  if (meterAddr.size() != 12) return std::nullopt;
  TFrame frame(control, length, di);
  TElectricityMeter::EncodeAddress(meterAddr, std::span<std::uint8_t, 6>(frame.fBytes.data() + 1, 6));
  return frame;
}

TFrame TFrame::BeginBroadcast(std::uint8_t control, std::uint8_t length, std::uint8_t di) {
  // The optional can be read without a test because kBroadcastAddr has exactly 12 characters.
  return *Begin(kBroadcastAddr, control, length, di);
}

TBytes TFrame::Finish(std::string_view gatewayId, std::uint8_t way) {
  const std::size_t length = fBytes[9];
  // The CRC runs from the control code at byte 8 through the last data byte: `length` plus the
  // control and length bytes. With length 1 it covers bytes 8 to 10 and is stored at 11 and 12,
  // before the end byte at 13.
  PutCrc(fBytes, 8, length + 2, 10 + length);
  fBytes[12 + length] = kEnd;
  TBytes out;
  // The result is not tested: when the frame is too long for an envelope, `out` stays empty, which
  // is already the refusal value.
  TElectricityMeter::GenGatewayData(gatewayId, way, fBytes, out);
  return out;
}

}  // namespace detail

void TElectricityMeter::EncodeAddress(std::string_view AMeterAddr, std::span<std::uint8_t, 6> out) {
  PutDigitPairs(out, AMeterAddr.substr(0, 12));
}

bool TElectricityMeter::GenGatewayData(std::string_view AGatewayID, std::uint8_t AWay,
                                       std::span<const std::uint8_t> AIn, TBytes& AOut) {
  if (AGatewayID == k4GDevice) {
    AOut.assign(AIn.begin(), AIn.end());
    return true;
  }
  // Comes after the 4G case, so a frame copied without an envelope has no such limit. At 242 bytes
  // the length byte below is 249 and still fits.
  if (AIn.size() > kMaxEnvelopedFrame) return false;
  // Pads on the left and keeps the last six characters: "12AB" becomes "0012AB", and its pairs
  // then go out in reverse order, AB, 12, 00.
  const std::string padded = "000000" + std::string(AGatewayID);
  const std::string_view id = std::string_view(padded).substr(padded.size() - 6);
  const std::size_t n = AIn.size();
  TBytes out(n + 13);
  out[0] = 0xFF;
  out[1] = 0xFF;
  out[2] = HexPair(id[4], id[5]);
  out[3] = HexPair(id[2], id[3]);
  out[4] = HexPair(id[0], id[1]);
  // Counts the bytes after this one: three before the frame, the frame, then the FFH, two of CRC
  // and the FEH. A 14-byte frame gives 21 in an envelope of 27.
  out[5] = static_cast<std::uint8_t>(n + 7);
  out[6] = 0xEE;
  out[7] = AWay;
  out[8] = 0x11;
  std::copy(AIn.begin(), AIn.end(), out.begin() + 9);
  out[9 + n] = 0xFF;
  // Covers byte 5 through the FFH that follows the frame; the leading FF FF and the gateway ID are
  // left out.
  PutCrc(out, 5, n + 5, 10 + n);
  out[12 + n] = 0xFE;
  AOut = std::move(out);
  return true;
}

// The order of the tests matters: the size test comes first so that the fixed positions read after
// it exist, and the length test makes sure the CRC range ends just before the stored CRC.
bool CheckDeviceData(std::span<const std::uint8_t> frame, std::string& reason) {
  reason.clear();
  const std::size_t size = frame.size();
  if (size < kMinDeviceFrame) {
    reason = "长度低于14";
  } else if (frame[0] != kStart) {
    reason = "指令头错误";
  } else if (frame[size - 1] != kEnd) {
    reason = "指令尾[16H]错误";
  } else if (frame[7] != kStart) {
    reason = "帧起始符[68H]错误";
  } else if (frame[9] + 13u != size) {
    reason = "长度错误";
  } else {
    const std::uint16_t crc = CalcCRC16(frame.subspan(8, frame[9] + 2u));
    if ((crc >> 8) != frame[size - 2] || (crc & 0xFF) != frame[size - 3]) reason = "CRC16校验错误";
  }
  return reason.empty();
}

// Envelopes from a gateway are laid out differently from those GenGatewayData builds: they end
// with the CRC, with no FEH after it, so the size is N + 5 rather than N + 6. The smallest
// accepted size, 12, means N is 7; the CRC then covers bytes 5 to 9 and sits at 10 and 11. The
// minimum also keeps n - 2 from going below zero.
bool CheckGatewayData(std::span<const std::uint8_t> envelope) {
  const std::size_t size = envelope.size();
  if (size < 12 || envelope[0] != 0xFF || envelope[1] != 0xFF || envelope[6] != 0xEE) return false;
  const std::size_t n = envelope[5];
  if (n + 5 != size) return false;
  const std::uint16_t crc = CalcCRC16(envelope.subspan(5, n - 2));
  return (crc >> 8) == envelope[size - 1] && (crc & 0xFF) == envelope[size - 2];
}

// --- fixed-layout commands ---

TBytes TElectricityMeter::Read_Clock(std::string_view gw, std::uint8_t way, std::string_view addr) {
  return Simple(gw, way, addr, ccRead, 0x03);
}

TBytes TElectricityMeter::Read_ElectricityPrice(std::string_view gw, std::uint8_t way, std::string_view addr) {
  return Simple(gw, way, addr, ccRead, 0x05);
}

TBytes TElectricityMeter::Read_DataCollection(std::string_view gw, std::uint8_t way, std::string_view addr,
                                              std::string_view ARoad, std::uint8_t ADataCollectionID) {
  auto frame = TFrame::Begin(addr, ccRead, 3, 0x08);
  if (!frame || ARoad.size() != 4) return {};
  std::uint8_t mask = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Character i sets bit 4 + i, so "1010" gives 0x50. Characters other than '1' leave their bit
    // clear.
    if (ARoad[i] == '1') mask = static_cast<std::uint8_t>(mask | (1U << (4 + i)));
  }
  frame->At(11) = mask;
  frame->At(12) = ADataCollectionID;
  return frame->Finish(gw, way);
}

// The control commands built through Simple differ in their DI and data bytes only; the values are
// sent as given, with no range test.
TBytes TElectricityMeter::Write_RemoteControl(std::string_view gw, std::uint8_t way, std::string_view addr,
                                              std::uint8_t ARoad, std::uint8_t AState) {
  return Simple(gw, way, addr, ccControl, 0x21, {ARoad, AState});
}

TBytes TElectricityMeter::Write_RelieveRemoteControl(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                     std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccControl, 0x22, {ARoad});
}

// The 16-bit value goes out low byte first: 0x1234 is sent as 34, 12.
TBytes TElectricityMeter::Write_RoadAbility(std::string_view gw, std::uint8_t way, std::string_view addr,
                                            std::uint8_t ARoad, std::uint16_t AAbility) {
  return Simple(gw, way, addr, ccControl, 0x23,
                {ARoad, static_cast<std::uint8_t>(AAbility & 0xFF), static_cast<std::uint8_t>(AAbility >> 8)});
}

TBytes TElectricityMeter::Write_PaymentMode(std::string_view gw, std::uint8_t way, std::string_view addr,
                                            std::uint8_t AMode) {
  return Simple(gw, way, addr, ccControl, 0x24, {AMode});
}

TBytes TElectricityMeter::Write_RateMode(std::string_view gw, std::uint8_t way, std::string_view addr,
                                         std::uint8_t AMode) {
  return Simple(gw, way, addr, ccControl, 0x25, {AMode});
}

TBytes TElectricityMeter::Write_ManualControl(std::string_view gw, std::uint8_t way, std::string_view addr,
                                              std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccControl, 0x26, {ARoad});
}

TBytes TElectricityMeter::Write_ZeroElecQuantity(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                 std::uint8_t ARoad, std::uint8_t AType) {
  return Simple(gw, way, addr, ccControl, 0x2C, {ARoad, AType});
}

TBytes TElectricityMeter::Write_SetElecQuantity(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                std::uint8_t ARoad, float AValue) {
  auto frame = TFrame::Begin(addr, ccControl, 18, 0x2D);
  // The value takes bytes 20 to 23. Of the 17 data bytes only these and ARoad at 11 are set; the
  // rest stay zero.
  if (!frame || !PutScaled(frame->Span(20, 4), AValue, 2, 8)) return {};
  frame->At(11) = ARoad;
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_BuyElectricity(std::string_view gw, std::uint8_t way, std::string_view addr,
                                               std::string_view ABillNo, float AValue, std::uint8_t AType) {
  auto frame = TFrame::Begin(addr, ccWrite, 15, 0x64);
  if (!frame) return {};
  // The bill number is a decimal number of up to eight digits (a longer one keeps its last eight).
  for (const char c : ABillNo) {
    if (c < '0' || c > '9') return {};
  }
  // "42" becomes "00000042", "123456789" becomes "23456789", and an empty bill number is sent as
  // eight zeros.
  const std::string bill = "00000000" + std::string(ABillNo);
  PutDigitPairs(frame->Span(11, 4), std::string_view(bill).substr(bill.size() - 8));
  if (!PutScaled(frame->Span(15, 4), AValue, 2, 7)) return {};
  // Byte 18 is the last of the value's four bytes and also carries two flags, so they are added
  // after PutScaled has written it. AType 1 with a negative value sets both, 0x90.
  std::uint8_t& top = frame->At(18);
  if (AType == 1) top = static_cast<std::uint8_t>(top | 0x80);
  if (AValue < 0) top = static_cast<std::uint8_t>(top | 0x10);
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_Clock(std::string_view gw, std::uint8_t way, std::string_view addr,
                                      std::string_view AClock) {
  return ClockFrame(TFrame::Begin(addr, ccWrite, 7, 0x66), gw, way, AClock);
}

// Takes no meter address, as the frame goes to kBroadcastAddr. Write_ClockAuto builds the same
// frame with another control code.
TBytes TElectricityMeter::Write_ClockBroadcast(std::string_view gw, std::uint8_t way, std::string_view AClock) {
  return ClockFrame(TFrame::BeginBroadcast(ccClockBroadcast, 7, 0x66), gw, way, AClock);
}

TBytes TElectricityMeter::Write_ClockAuto(std::string_view gw, std::uint8_t way, std::string_view AClock) {
  return ClockFrame(TFrame::BeginBroadcast(ccClockAuto, 7, 0x66), gw, way, AClock);
}

// This and the four reads after it send ARoad as their single data byte and differ only in the DI.
TBytes TElectricityMeter::Read_AllAutomaticPowerOnOffTime(std::string_view gw, std::uint8_t way,
                                                          std::string_view addr, std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccRead, 0x85, {ARoad});
}

TBytes TElectricityMeter::Read_HolidaysPowerOnTime(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                   std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccRead, 0x86, {ARoad});
}

TBytes TElectricityMeter::Read_MalignantLoadPowerLimit(std::string_view gw, std::uint8_t way,
                                                       std::string_view addr, std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccRead, 0x87, {ARoad});
}

TBytes TElectricityMeter::Read_DividedTimePowerLimit(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                     std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccRead, 0x88, {ARoad});
}

TBytes TElectricityMeter::Read_AbnormalPullParames(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                   std::uint8_t ARoad) {
  return Simple(gw, way, addr, ccRead, 0x89, {ARoad});
}

TBytes TElectricityMeter::Read_ProtectionSwitchParams(std::string_view gw, std::uint8_t way,
                                                      std::string_view addr) {
  // There is no ARoad to send, but a zero byte still takes its place, so the frame is as long as
  // those of the reads above.
  return Simple(gw, way, addr, ccRead, 0x8A, {0x00});
}

}  // namespace vantrel
