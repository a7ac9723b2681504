// The meterframe tool run as field engineers and scripts run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/core/Utilities.h"
#include "tests/protocol/FrameExamples.h"
#include "tests/protocol/ReplyExamples.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using TRun = test::TProgramRun;

// The tool's run, within 15 s: a tool that hangs fails the test instead of holding it up, and once
// one run has hung the test's further runs are not waited for again.
TRun RunTool(const std::vector<std::string>& args) {
  // Shared by every call in the process, so a hang in one test also cuts short the runs of the
  // tests after it. Such a skipped run comes back with timedOut set and therefore still fails the
  // expectation below.
  static bool hung = false;
  TRun run;
  if (hung) {
    run.timedOut = true;
  } else {
    std::vector<std::string> argv = {METERFRAME_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    run = test::RunWithin(argv);
    hung = run.timedOut;
  }
  // EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning void.
  // The message reads the first argument, so callers must pass at least one.
  EXPECT_FALSE(run.timedOut) << "meterframe " << args.front() << " still running after 15 s";
  return run;
}

TEST(Meterframe, BuildsEveryExample) {
  for (const auto& example : test::FrameExamples()) {
    std::vector<std::string> args = {"build", example.json};
    // Examples for this gateway are built without --gateway and --way, so the tool's defaults have
    // to give the same bytes. The other examples name both.
    if (std::string(example.gateway) != "4G_ELEC_DEVICE") {
      args.insert(args.end(), {"--gateway", example.gateway, "--way", std::to_string(example.way)});
    }
    if (*example.time != '\0') args.insert(args.end(), {"--time", example.time});
    const TRun run = RunTool(args);
    EXPECT_EQ(run.status, 0) << example.name << ": " << run.output;
    EXPECT_EQ(run.output, BytesToHexStr(test::ExpandHex(example.hex)) + "\n") << example.name;
  }
}

TEST(Meterframe, ChecksCrcsAndRefusals) {
  // Status 0 means done or valid, 1 a refusal of the frame or command, and 2 arguments the tool
  // cannot use. An empty out leaves the output uncompared, as for an unknown subcommand.
  struct TCase {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Six address bytes follow the head, lowest pair first: 12 90 78 56 34 12 is meter 123456789012.
  // The CRC 7701 also goes low byte first, as 01 77, which is why the row ending in 77 01 16
  // fails.
  const std::string frame = "6812907856341268110103017716";
  const TCase cases[] = {
      {{"crc", "313233343536373839"}, 0, "31C3\n"},
      {{"crc", "31 32 33", "34 35 36 37 38 39"}, 0, "31C3\n"},
      {{"crc", "06 80 06"}, 0, "C9FE\n"},
      {{"check", frame}, 0, "OK\n"},
      {{"check", "68 12 90 78 56 34 12 68 11 01 03 77 01 16"}, 1, "CRC16校验错误\n"},
      {{"check", "68129078563412681101030177"}, 1, "长度低于14\n"},
      {{"check", "--envelope", "FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE"}, 1, "invalid\n"},
      {{"check", "--envelope",
        "FF FF 2C 1B 0A 19 EE 02 00 A1 A2 A3 A4 68 12 90 78 56 34 12 68 91 01 03 01 77 16 55 DF 51"},
       0, "OK\n"},
      {{"build", R"({"electricDeviceNum":"123456789012","command":"2D1C","value":-0.5})"}, 1,
       "缺少参数[value]或该值小于0.00\n"},
      {{"build", R"({"electricDeviceNum":"123456789012","command":"8514"})"}, 1, "缺少参数[list]\n"},
      {{"build", R"({"electricDeviceNum":"12345678901","command":"0311"})"}, 1, "未产生有效数据,可能是[表号]错误\n"},
      {{"build", "not json"}, 1, "DATA解析失败\n"},
      {{"build", R"({"electricDeviceNum":"123456789012","command":"0311"})", "--gateway", "0A1B2C", "--way", "5"},
       1, "meterframe: way 5 is above 4; dispatch does not send to it\n"},
      {{"crc", "123"}, 2, "meterframe: odd number of hexadecimal digits (3)\n"},
      {{"check", "68 1G"}, 2, "meterframe: not a hexadecimal digit: 'G'\n"},
      {{"build", "{}", "--way", "x"}, 2, ""},
      {{"frobnicate"}, 2, ""},
  };
  for (const auto& c : cases) {
    const TRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back() << ": " << run.output;
    if (!c.out.empty()) {
      EXPECT_EQ(run.output, c.out) << c.args.back();
    }
  }
}

TEST(Meterframe, DecodesEveryReplyExample) {
  for (const auto& e : test::ReplyExamples()) {
    const TRun run = RunTool({"decode", BytesToHexStr(e.frame), "--road", e.roadMask});
    EXPECT_EQ(run.status, 0) << e.name << ": " << run.output;
    // A reply that carries a reason still exits with 0: the reason is a second line after the
    // JSON, not an error.
    const std::string expected = e.json + "\n" + (e.reason.empty() ? "" : "reason: " + e.reason + "\n");
    EXPECT_EQ(run.output, expected) << e.name;
  }
}

TEST(Meterframe, DecodeRefusesWhatItCannotDecode) {
  // In badMonth the bytes 30 08 15 13 24 run from minute to year, so the month is 13.
  const TBytes badMonth = test::ReplyFrame(0x91, 0x86, 13, {{12, {0x01, 0x30, 0x08, 0x15, 0x13, 0x24}}});
  const TBytes shortRates = test::ReplyFrame(0x91, 0x05, 9);
  TBytes badCrc = test::ReplyFrame(0x91, 0x03, 8);
  // The last byte is the tail 16 and the two before it are the CRC, so this flips one bit of the
  // CRC's high byte and leaves the rest of the frame intact.
  badCrc[badCrc.size() - 2] ^= 1;
  for (const TBytes& frame : {badMonth, shortRates, badCrc}) {
    const TRun run = RunTool({"decode", BytesToHexStr(frame)});
    EXPECT_EQ(run.status, 1) << run.output;
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(run.output.rfind("meterframe: ", 0), 0u) << run.output;
  }
}

TEST(Meterframe, SplitsStreamsAsTheServiceDoes) {
  const TBytes reply = test::ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}});
  TBytes envelope;
  ASSERT_TRUE(TElectricityMeter::GenGatewayData("0A1B2C", 2, reply, envelope));
  const std::string registration = "BR-0001;a;b;c;d;0A1B2C\r\n";
  const std::string gatewayStream = "0000" + BytesToHexStr(envelope) +
                                    BytesToHexStr(std::span(reinterpret_cast<const std::uint8_t*>(registration.data()),
                                                            registration.size())) +
                                    BytesToHexStr(envelope);
  const TRun gateway = RunTool({"split", "--gateway", gatewayStream});
  EXPECT_EQ(gateway.status, 0);
  // An envelope is taken without its tail byte FEH, which the next extraction drops.
  const std::string taken = BytesToHexStr(std::span(envelope.data(), envelope.size() - 1));
  // The leading 0000 prints nothing, and the registration line comes out between the two envelopes
  // with its CR LF (0D0A) kept.
  EXPECT_EQ(gateway.output, taken + "\n" + "42522D303030313B613B623B633B643B3041314232430D0A\n" + taken + "\n");

  // The six bytes starting with 98 form a line of their own; the closing 6812 only begins a frame,
  // so it is left out and the status stays 0.
  const TRun device = RunTool({"split", "981234567890" + BytesToHexStr(reply) + "6812"});
  EXPECT_EQ(device.status, 0);
  EXPECT_EQ(device.output, "981234567890\n" + BytesToHexStr(reply) + "\n");
}

}  // namespace
}  // namespace vantrel
