/*
 * Checks, inside the test process, how JSON commands become meter frames and how frames and
 * gateway envelopes are validated. A command text goes through BuildCommandFrame and comes back as
 * a status, a reason and the bytes, which the tests read at fixed offsets. A meter frame is 68,
 * six address bytes, 68, a control byte, a length that counts the code and its data, the code, the
 * data from offset 11, the CRC low byte first, and 16. Most tests are tables run through one loop,
 * with the row's name or JSON printed on failure.
 */
#include <gtest/gtest.h>

#include <random>

#include "service/core/Utilities.h"
#include "service/protocol/Command.h"
#include "service/protocol/CommandFrame.h"
#include "service/protocol/Crc16.h"
#include "service/protocol/MeterFrames.h"
#include "tests/protocol/FrameExamples.h"

namespace vantrel {
namespace {

using test::ExpandHex;

// Frames for this gateway come back bare, so offsets count from the head 68. In an outgoing
// envelope the same frame starts nine bytes later.
constexpr std::string_view k4G = k4GDevice;
// Exactly twelve digits, which the builders insist on: 11 or 13 digits give an empty frame.
const std::string kAddr = "123456789012";

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

TCommandFrame Build(const std::string& json, std::string_view gateway = k4G, std::uint8_t way = 0,
                    const TClock& clock = SystemClock()) {
  return BuildCommandFrame(json, gateway, way, clock);
}

// The members are raw JSON text without braces, spliced in after a comma. Cmd("2D1C",
// R"("value":0)") ends in "command":"2D1C","value":0}. The command names the code first and the
// control byte second, the reverse of their order in the frame: 2D1C has control 1C and code 2D.
std::string Cmd(const std::string& command, const std::string& members = "") {
  return R"({"electricDeviceNum":"123456789012","command":")" + command + "\"" +
         (members.empty() ? "" : "," + members) + "}";
}

TEST(Crc16, KnownValuesAndTheBitwiseDefinition) {
  // 31C3 is the well-known check value of CRC-16/XMODEM for these nine digits.
  EXPECT_EQ(CalcCRC16(Bytes("123456789")), 0x31C3);
  EXPECT_EQ(CalcCRC16({}), 0);
  // These are the control, length and code bytes of the shortest read command, the part of a meter
  // frame its CRC covers.
  EXPECT_EQ(CalcCRC16(TBytes{0x11, 0x01, 0x03}), 0x7701);
  EXPECT_EQ(CalcCRC16(TBytes{0x06, 0x80, 0x06}), 0xC9FE);  // the gateway heartbeat's CRC
  // The seed is fixed, so a failure repeats with the same data. The lengths rise from 0, and
  // ASSERT stops at the shortest one where the two implementations differ.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    TBytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(CalcCRC16(data), CalcCRC16Bitwise(data)) << "length " << len;
  }
}

TEST(FrameExamples, BuildByteForByte) {
  for (const auto& example : test::FrameExamples()) {
    TManualClock clock;
    // The time is dereferenced unchecked, so an example's time must be one ParseLocalTime accepts.
    // Examples without a time keep the manual clock's starting value.
    if (*example.time != '\0') clock.SetWall(FromLocalTime(*ParseLocalTime(example.time)));
    const TCommandFrame result =
        Build(example.json, example.gateway, static_cast<std::uint8_t>(example.way), clock);
    EXPECT_EQ(result.status, TCommandStatus::Built) << example.name << ": " << result.reason;
    EXPECT_EQ(BytesToHexStr(result.frame), BytesToHexStr(ExpandHex(example.hex))) << example.name;
    // The command parsed once, as the queues hold it, builds the same bytes.
    const TCommandFrame parsed = BuildCommandFrame(*MakeCommand("EXAMPLE-ACTION-00000001", example.json),
                                                   example.gateway, static_cast<std::uint8_t>(example.way), clock);
    EXPECT_EQ(BytesToHexStr(parsed.frame), BytesToHexStr(ExpandHex(example.hex))) << example.name << " (parsed)";
  }
}

// A command is read once where it is made: its meter, code, road mask, whether any meter answers it,
// and where its answer goes.
TEST(Command, ItsPartsAreReadOnceWhereItIsMade) {
  struct TCase {
    const char* action;
    const char* text;
    const char* meter;
    const char* code;
    const char* roadMask;
    bool broadcast;
    TCommandOrigin origin;
  };
  // Broadcast is true for meter 999999999999 and also for codes 6618 and 6619 with an ordinary
  // meter number. A road mask of the wrong length or none at all becomes 1100. Both Chinese
  // actions take far more than 19 bytes in UTF-8, yet the shorter one counts as the service's own,
  // so the length is not measured in bytes.
  const TCase cases[] = {
      {"PLATFORM-ACTION-000000001", R"({"electricDeviceNum":"123456789012","command":"0811","road":"1010"})",
       "123456789012", "0811", "1010", false, TCommandOrigin::Platform},
      {"PLATFORM-ACTION-00000001", R"({"electricDeviceNum":123456789012,"command":"0811","road":"10"})",
       "123456789012", "0811", "1100", false, TCommandOrigin::Platform},
      // 19 characters: the service's own by the platform's rule; 19 UTF-16 units of Chinese text too.
      {"1234567890123456789", R"({"electricDeviceNum":"999999999999","command":"0311"})", "999999999999", "0311",
       "1100", true, TCommandOrigin::Service},
      {"指令指令指令指令指令指令指令指令指令指令", R"({"electricDeviceNum":"1","command":"6619","way":0})", "1",
       "6619", "1100", true, TCommandOrigin::Platform},
      {"指令指令指令指令指令指令指令指令指令", R"({"electricDeviceNum":"1","command":"6618"})", "1", "6618", "1100",
       true, TCommandOrigin::Service},
      {"PLATFORM-ACTION-000000001", "not json", "", "", "1100", false, TCommandOrigin::Platform},
  };
  for (const TCase& c : cases) {
    const TCommandPtr command = MakeCommand(c.action, c.text);
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->text, c.text);
    // A text that is not JSON still yields a command, with action and text kept but no params, so
    // code using them must test for that first.
    EXPECT_EQ(command->params.has_value(), std::string_view(c.text) != "not json") << c.text;
    EXPECT_EQ(command->meter, c.meter) << c.text;
    EXPECT_EQ(command->code, c.code) << c.text;
    EXPECT_EQ(command->roadMask, c.roadMask) << c.text;
    EXPECT_EQ(command->broadcast, c.broadcast) << c.text;
    EXPECT_EQ(command->origin, c.origin) << c.action;
  }
  // The collection's commands are the service's own whatever their number.
  EXPECT_EQ(MakeOwnCommand("PLATFORM-LOOKING-NAME-0001", Cmd("0311"))->origin, TCommandOrigin::Service);
}

TEST(Envelope, GatewayIdsAndTheOwnLinkMarker) {
  const TBytes frame = TElectricityMeter::Read_Clock(k4G, 0, kAddr);
  ASSERT_EQ(frame.size(), 14u);
  struct TCase {
    std::string gateway;
    std::string idBytes;  // bytes 2..4 of the envelope, or "" for no envelope
  };
  // The ID is read from the right in pairs of digits, giving three bytes, lowest first. 12345678
  // gives 78 56 34 and drops the 12; ABC gives BC, then the lone A as 0A, then 00. A pair that is
  // not hexadecimal becomes 00, as vi does in "device".
  const TCase cases[] = {
      {"4G_ELEC_DEVICE", ""},
      {"4g_elec_device", "CE 00 DE"},  // case matters: this one is a gateway ID ("device")
      {"ABC", "BC 0A 00"},
      {"12345678", "78 56 34"},
      {"0A1B2C", "2C 1B 0A"},
      {"GGHHII", "00 00 00"},  // pairs that are not hexadecimal
  };
  for (const auto& c : cases) {
    TBytes out;
    ASSERT_TRUE(TElectricityMeter::GenGatewayData(c.gateway, 3, frame, out)) << c.gateway;
    if (c.idBytes.empty()) {
      EXPECT_EQ(out, frame);
      continue;
    }
    // Nine bytes stand before the frame and four after it: one byte, the two CRC bytes and the
    // tail FE.
    ASSERT_EQ(out.size(), frame.size() + 13);
    EXPECT_EQ(TBytes(out.begin() + 2, out.begin() + 5), ExpandHex(c.idBytes)) << c.gateway;
    // The length byte plus 5 is the envelope's size without the tail. For the 14-byte frame it is
    // 21, and 21 + 5 = 26 of the 27 bytes.
    EXPECT_EQ(out[5], frame.size() + 7);
    EXPECT_EQ(out[7], 3);
    EXPECT_EQ(out.back(), 0xFE);
  }
  TBytes untouched{1};
  // A payload of 243 bytes would make an envelope of 256. It is refused, and the output must keep
  // what it held.
  EXPECT_FALSE(TElectricityMeter::GenGatewayData("0A1B2C", 0, TBytes(243, 0), untouched));
  EXPECT_EQ(untouched, TBytes{1});
}

TEST(CheckDeviceData, FirstFailingRuleGivesTheReason) {
  const TBytes good = ExpandHex("68 12 90 78 56 34 12 68 11 01 03 01 77 16");
  // Every row starts from a fresh copy of the valid frame, so no change carries over to the next.
  auto with = [&](auto change) {
    TBytes f = good;
    change(f);
    return f;
  };
  struct TCase {
    const char* name;
    TBytes frame;
    const char* reason;
  };
  // Rows with two faults pin the order of the checks. Thirteen bytes of 68 have no valid tail
  // either, but the length is reported; a bad tail is reported before a bad CRC. The extra byte
  // gives a length error because byte 9 still says 1. A changed address passes, since the CRC
  // starts at offset 8.
  const TCase cases[] = {
      {"valid", good, ""},
      {"13 bytes", TBytes(good.begin(), good.end() - 1), "长度低于14"},
      {"13 bytes of anything", TBytes(13, 0x68), "长度低于14"},
      {"bad head", with([](TBytes& f) { f[0] = 0x69; }), "指令头错误"},
      {"tail 00 and bad CRC", with([](TBytes& f) { f.back() = 0x00; f[11] ^= 0xFF; }), "指令尾[16H]错误"},
      {"byte 7 not 68", with([](TBytes& f) { f[7] = 0x00; }), "帧起始符[68H]错误"},
      {"extra byte before 16", with([](TBytes& f) { f.insert(f.end() - 1, 0x00); }), "长度错误"},
      {"CRC bytes swapped", with([](TBytes& f) { std::swap(f[11], f[12]); }), "CRC16校验错误"},
      {"data changed", with([](TBytes& f) { f[10] = 0x04; }), "CRC16校验错误"},
      {"address not covered", with([](TBytes& f) { f[1] = 0x00; }), ""},
  };
  for (const auto& c : cases) {
    // Starts out filled, so a valid frame passes only if the check clears the reason.
    std::string reason = "stale";
    EXPECT_EQ(CheckDeviceData(c.frame, reason), std::string(c.reason).empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// An envelope as a gateway sends it: status byte, four uninterpreted bytes, the payload, one more
// byte, the CRC over offsets 5..N+2, and a FE tail that is not part of it.
TBytes InboundEnvelope(std::uint8_t status, const TBytes& payload) {
  TBytes e;
  // Thirteen bytes stand before the payload, and one byte and the CRC after it, 16 in all.
  e.reserve(payload.size() + 16);
  for (const std::uint8_t b : {0xFF, 0xFF, 0x2C, 0x1B, 0x0A, 0x00, 0xEE, 0x02}) e.push_back(b);
  e.push_back(status);
  for (const std::uint8_t b : {0xA1, 0xA2, 0xA3, 0xA4}) e.push_back(b);
  for (const std::uint8_t b : payload) e.push_back(b);
  e.push_back(0x55);
  // Must be set before the CRC is computed, because the CRC covers this byte; the 00 pushed
  // earlier only holds its place. With a 14-byte payload the size here is 28, so the byte is 28 +
  // 2 - 5 = 25 (19 in hexadecimal).
  e[5] = static_cast<std::uint8_t>(e.size() + 2 - 5);  // N + 5 = size with the CRC
  const std::uint16_t crc = CalcCRC16(std::span<const std::uint8_t>(e).subspan(5));
  e.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  e.push_back(static_cast<std::uint8_t>(crc >> 8));
  return e;
}

TEST(CheckGatewayData, AcceptsWhatAGatewaySends) {
  // Its CRC 01 77 belongs to 11 01 03, not to 91 01 03, so this payload would fail
  // CheckDeviceData. CheckGatewayData accepts the envelope all the same: it does not vouch for the
  // frame inside.
  const TBytes frame = ExpandHex("68 12 90 78 56 34 12 68 91 01 03 01 77 16");
  const TBytes ok = InboundEnvelope(0x00, frame);
  EXPECT_TRUE(CheckGatewayData(ok));
  EXPECT_TRUE(CheckGatewayData(InboundEnvelope(0x01, frame)));  // downlink failure: still valid
  EXPECT_FALSE(CheckGatewayData(TBytes(ok.begin(), ok.begin() + 11)));
  TBytes withTail = ok;
  withTail.push_back(0xFE);
  EXPECT_FALSE(CheckGatewayData(withTail));  // the reader takes exactly N+5 bytes
  // Bytes 0 and 1 lie ahead of the CRC's range and need a check of their own. Byte 14 is inside
  // the payload, where the CRC gives the change away.
  for (const std::size_t at : {0u, 1u, 6u, 5u, 14u}) {
    TBytes bad = ok;
    bad[at] ^= 0x01;
    EXPECT_FALSE(CheckGatewayData(bad)) << "byte " << at;
  }
  TBytes uncheckedFields = InboundEnvelope(0x00, frame);
  uncheckedFields[2] = 0x99;  // gateway ID is not checked
  EXPECT_TRUE(CheckGatewayData(uncheckedFields));
}

TEST(Builders, RefuseWhatTheyCannotAddress) {
  // These builders return no reason, so an empty frame is the only sign of a refusal and callers
  // must test for it.
  EXPECT_TRUE(TElectricityMeter::Read_Clock(k4G, 0, "12345678901").empty());
  EXPECT_TRUE(TElectricityMeter::Read_Clock(k4G, 0, "1234567890123").empty());
  EXPECT_TRUE(TElectricityMeter::Read_DataCollection(k4G, 0, kAddr, "110", 1).empty());
  // This block wants the array itself, as the next test passes it; the divided-time block wants an
  // object with a list member.
  EXPECT_TRUE(TElectricityMeter::Write_AllAutomaticPowerOnOffTime(k4G, 0, kAddr, 1, *ParseJson(R"({"name":"d1"})")).empty());
  EXPECT_TRUE(TElectricityMeter::Write_MalignantLoadPowerLimit(k4G, 0, kAddr, 1, *ParseJson(R"({"road":1})")).empty());
  EXPECT_TRUE(TElectricityMeter::Write_DividedTimePowerLimit(k4G, 0, kAddr, 1, *ParseJson(R"({"road":1})")).empty());
  EXPECT_TRUE(TElectricityMeter::Wirte_ElectricityPrice(k4G, 2, "98123456789", *ParseJson("{}")).empty());
  EXPECT_TRUE(TElectricityMeter::Write_Clock(k4G, 0, kAddr, "24061512345").empty());   // 11 digits
  EXPECT_TRUE(TElectricityMeter::Write_Clock(k4G, 0, kAddr, "2406151234ab").empty());  // not digits
}

TEST(Builders, LookupByNameInBlocks) {
  const TBytes none = TElectricityMeter::Write_AllAutomaticPowerOnOffTime(k4G, 0, kAddr, 1, *ParseJson(R"([{"name":"x"},{}])"));
  ASSERT_EQ(none.size(), 190u);
  // Entries whose names match no slot are not an error: the block is sent at full size with its
  // 175 bytes zero. The two CRC bytes and the tail make up the rest of the 190.
  EXPECT_EQ(TBytes(none.begin() + 12, none.begin() + 187), TBytes(175, 0));

  const TBytes twice = TElectricityMeter::Write_DividedTimePowerLimit(
      k4G, 0, kAddr, 1,
      *ParseJson(R"({"list":[{"name":"g3","time":"01:02","power":1},{"name":"g3","time":"09:09","power":9}]})"));
  ASSERT_EQ(twice.size(), 46u);
  // Slots are five bytes from offset 13, so g3 starts at 13 + 2 * 5 = 23. 01:02 is stored minute
  // first as 02 01, and the power 1 as 01 00 00.
  EXPECT_EQ(TBytes(twice.begin() + 23, twice.begin() + 28), ExpandHex("02 01 01 00 00"));  // the first g3

  const TBytes shortTime = TElectricityMeter::Write_DividedTimePowerLimit(
      k4G, 0, kAddr, 1, *ParseJson(R"({"list":[{"name":"g1","time":"8:30","power":1}]})"));
  // The hour needs two digits: 8:30 is not refused but leaves the slot's time at zero.
  EXPECT_EQ(TBytes(shortTime.begin() + 13, shortTime.begin() + 15), ExpandHex("00 00"));
}

TEST(Builders, PurchaseAmountSignAndBillNumber) {
  const TBytes negative = TElectricityMeter::Write_BuyElectricity(k4G, 0, kAddr, "20240615", -5.00F, 0);
  ASSERT_EQ(negative.size(), 28u);
  // The amount is in hundredths, two decimal digits to a byte, lowest pair first: 500 gives 00 05
  // 00 and a final 0. The topmost digit lies outside the seven-digit amount and is 1 for this
  // negative one.
  EXPECT_EQ(TBytes(negative.begin() + 15, negative.begin() + 19), ExpandHex("00 05 00 10"));
  std::string reason;
  EXPECT_TRUE(CheckDeviceData(negative, reason)) << reason;

  const TBytes shortBill = TElectricityMeter::Write_BuyElectricity(k4G, 0, kAddr, "123", 1.0F, 1);
  // The bill number fills eight digits: 123 is padded to 00000123, while a longer one, as below,
  // keeps its last eight.
  EXPECT_EQ(TBytes(shortBill.begin() + 11, shortBill.begin() + 15), ExpandHex("23 01 00 00"));
  const TBytes longBill = TElectricityMeter::Write_BuyElectricity(k4G, 0, kAddr, "9920240615", 1.0F, 1);
  EXPECT_EQ(TBytes(longBill.begin() + 11, longBill.begin() + 15), ExpandHex("15 06 24 20"));
}

// Parameters as dispatch reads them, with their defaults.
TEST(CommandParameters, DefaultsKindsAndReasons) {
  struct TCase {
    std::string json;
    TCommandStatus status;
    std::string reason;
    std::size_t at = 0;     // a byte offset to look at when built
    std::string bytes = "";  // what it holds
  };
  // A missing value is refused while 0 is accepted. Numbers may come as text: "12.5" is 1250
  // hundredths, sent as 50 12 00 00. The state is read as hexadecimal, so "1c" is 1C, and an
  // unreadable one falls back to the default 1C. A missing list has its own reason, but a list of
  // the wrong kind gets the general one. The code may be in lower case.
  const TCase cases[] = {
      {"{", TCommandStatus::BadJson, "DATA解析失败"},
      {R"({"command":"0311"})", TCommandStatus::MissingFields, "[指令]或[设备号]为空"},
      {R"({"electricDeviceNum":"123456789012"})", TCommandStatus::MissingFields, "[指令]或[设备号]为空"},
      {R"([1,2])", TCommandStatus::MissingFields, "[指令]或[设备号]为空"},
      {Cmd("9999"), TCommandStatus::NoFrame, "未产生有效数据,可能是[表号]错误"},
      {R"({"electricDeviceNum":"12345678901","command":"0311"})", TCommandStatus::NoFrame,
       "未产生有效数据,可能是[表号]错误"},
      {Cmd("2D1C", R"("value":-0.5)"), TCommandStatus::NoFrame, "缺少参数[value]或该值小于0.00"},
      {Cmd("2D1C"), TCommandStatus::NoFrame, "缺少参数[value]或该值小于0.00"},
      {Cmd("2D1C", R"("value":0)"), TCommandStatus::Built, "", 20, "00 00 00 00"},
      {Cmd("2D1C", R"("value":"12.5")"), TCommandStatus::Built, "", 20, "50 12 00 00"},
      {Cmd("8514"), TCommandStatus::NoFrame, "缺少参数[list]"},
      {Cmd("8514", R"("list":{"name":"d1"})"), TCommandStatus::NoFrame, "未产生有效数据,可能是[表号]错误"},
      {Cmd("211C", R"("state":"1c")"), TCommandStatus::Built, "", 11, "00 1C"},
      {Cmd("211C", R"("state":1,"road":"3")"), TCommandStatus::Built, "", 11, "03 01"},
      {Cmd("211C", R"("state":"x")"), TCommandStatus::Built, "", 11, "00 1C"},
      {Cmd("231C"), TCommandStatus::Built, "", 11, "00 7E 07"},
      {Cmd("241C"), TCommandStatus::Built, "", 11, "55"},
      {Cmd("2C1C", R"("type":"10")"), TCommandStatus::Built, "", 11, "00 10"},
      {Cmd("0811"), TCommandStatus::Built, "", 11, "F0 01"},
      {Cmd("6414", R"("billNo":1234,"value":1)"), TCommandStatus::Built, "", 11, "34 12 00 00 00 01 00 80"},
      {Cmd("8a11"), TCommandStatus::Built, "", 8, "11 02 8A 00"},
      {Cmd("8A11"), TCommandStatus::Built, "", 8, "11 02 8A 00"},
  };
  for (const auto& c : cases) {
    const TCommandFrame result = Build(c.json);
    EXPECT_EQ(result.status, c.status) << c.json;
    EXPECT_EQ(result.reason, c.reason) << c.json;
    if (c.status == TCommandStatus::Built && !c.bytes.empty()) {
      const TBytes want = ExpandHex(c.bytes);
      // Must stop the test here: with a shorter frame the iterators below would run past its end.
      ASSERT_GE(result.frame.size(), c.at + want.size()) << c.json;
      EXPECT_EQ(TBytes(result.frame.begin() + static_cast<long>(c.at),
                       result.frame.begin() + static_cast<long>(c.at + want.size())),
                want)
          << c.json;
    }
  }
}

TEST(CommandParameters, ClockFromTheCommandOrNow) {
  TManualClock clock(FromLocalTime({2026, 12, 16, 8, 15, 2, 0}));
  const auto clockBytes = [&](const std::string& json) {
    const TCommandFrame r = Build(json, k4G, 0, clock);
    // Bytes 11 to 16 hold second, minute, hour, day, month and two-digit year as decimal digits,
    // so 2024-06-15 12:34:56 reads 563412150624.
    return BytesToHexStr(TBytes(r.frame.begin() + 11, r.frame.begin() + 17));
  };
  EXPECT_EQ(clockBytes(Cmd("6614", R"("deviceTime":"2024-06-15 12:34:56")")), "563412150624");
  // An unreadable deviceTime falls back to the clock, 2026-12-16 08:15:02, instead of being
  // refused; the startTime of 8614 in the next test is refused.
  EXPECT_EQ(clockBytes(Cmd("6614", R"("deviceTime":"abc")")), "021508161226");
  EXPECT_EQ(clockBytes(Cmd("6614")), "021508161226");
  EXPECT_EQ(clockBytes(Cmd("6614", R"("deviceTime":"2024-06-15")")), "021508161226");  // not the full form
  const TCommandFrame broadcast = Build(R"({"electricDeviceNum":"999999999999","command":"6619","way":3})",
                                        "0A1B2C", 0, clock);
  ASSERT_EQ(broadcast.status, TCommandStatus::Built);
  EXPECT_EQ(broadcast.frame[7], 3);     // the way of the JSON, not the argument
  // Offset 9 is where the meter frame starts in the envelope and 8 its control byte, here the 19
  // of 6619.
  EXPECT_EQ(broadcast.frame[9 + 8], 0x19);
}

// A value that does not fit its field is refused rather than sent clamped or truncated.
TEST(CommandParameters, OutOfRangeValuesAreRefused) {
  // The limits follow from the width of the field. An amount of 100000 is 10000000 hundredths,
  // eight digits where seven fit. The state "1FF" is hexadecimal and exceeds one byte, as do 256
  // and 300.
  const std::string refused[] = {
      Cmd("6414", R"("billNo":"1","value":100000)"),         // 8 digits in a 7-digit amount
      Cmd("6414", R"("billNo":"12AB","value":1)"),           // not a decimal bill number
      Cmd("6414", R"("billNo":"1","value":1,"type":256)"),   // type does not fit a byte
      Cmd("2D1C", R"("value":1000000)"),                     // 9 digits in 8
      Cmd("0514", R"("topRate":10000)"),
      Cmd("8A14", R"("overvoltage":1000)"),
      Cmd("8A14", R"("overvoltageTime":100)"),
      Cmd("8A14", R"("undervoltageTime":-1)"),
      Cmd("8714", R"("list":[{"name":"g1","powerStart":10000}])"),
      Cmd("8714", R"("list":[{"name":"g1","PFEnd":-5}])"),
      Cmd("8814", R"("list":[{"name":"g1","power":1000000}])"),
      Cmd("8914", R"("trippingTotalNum":256)"),
      Cmd("211C", R"("road":256)"),
      Cmd("221C", R"("road":-1)"),
      Cmd("211C", R"("state":"1FF")"),
      Cmd("0811", R"("dataNum":300)"),
      Cmd("8614", R"("startTime":"someday")"),
      R"({"electricDeviceNum":"999999999999","command":"6618","way":999})",
  };
  for (const auto& json : refused) {
    const TCommandFrame r = Build(json);
    EXPECT_EQ(r.status, TCommandStatus::NoFrame) << json;
    // The status alone is not enough: no partly built frame may be left for a caller to send.
    EXPECT_TRUE(r.frame.empty()) << json;
  }
  // The largest values that fit are built.
  EXPECT_EQ(Build(Cmd("6414", R"("billNo":"1","value":99999.99)")).status, TCommandStatus::Built);
  // Pairs with the refused rows above: 999.9 and 99 fit where 1000 and 100 do not, as road 255
  // does against 256.
  EXPECT_EQ(Build(Cmd("8A14", R"("overvoltage":999.9,"overvoltageTime":99)")).status, TCommandStatus::Built);
  EXPECT_EQ(Build(Cmd("211C", R"("road":255)")).status, TCommandStatus::Built);
}

}  // namespace
}  // namespace vantrel
