// The handlers of both ports on real loopback sockets, with the registries on SQLite and the send
// queue to the platform: what a gateway or a meter sends, what reaches the queue and the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"
#include "tests/protocol/ReplyExamples.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Its 22 digits do not fit a 64-bit integer, so the action stays a string from end to end; the
// expected answers quote it, while preposeCode is a bare number.
constexpr const char* kAction = "1790000000000000000001";  // a platform command (over 19 characters)
// Command codes are the second byte of a reply's kind followed by the first byte less 0x80:
// ReplyFrame(0x91, 0x03, ...) answers "0311", and 0x9C with 0x21 answers "211C". A new case must
// keep the two in step, or its reply counts as one to another command.
const std::string kClockJson = R"({"electricDeviceNum":"123456789012","command":"0311"})";

// Waits (up to 10 s of real time) until `done` holds.
TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Fixture with both ports running at once. Bytes written to a client socket reach a port's handler
// on the service's side; the handler looks up the gateway or meter, matches the reply with the
// command in flight there and puts the answer in fQueue. Both ports share the registries, the
// queue, the metrics and the logs, so a test can check that traffic on one port leaves the entries
// of the other alone. Results appear asynchronously, which is why tests poll with Eventually
// before they assert.
class LinkHandlersTest : public ::testing::Test {
 protected:
  // Order matters: the meters are written to the database first and then loaded into the registry,
  // and the services come last because their handlers keep a reference to *fDevices. Two meters
  // sit behind gateway 0A1B2C and two are 4G meters with k4GGatewayID in place of a gateway. A
  // failed ASSERT returns from here at once, leaving the service pointers null.
  void SetUp() override {
    TLogOptions options;
    options.folder = fDb.Home() / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
    fLogs->SetLevel(7);
    fPool = fDb.MakePool();
    fDevices = std::make_unique<TDevices>(fPool.get(), SystemClock());
    ASSERT_TRUE(fDevices->UpdateOrInsert("123456789012", 2, "0A1B2C", 2));
    ASSERT_TRUE(fDevices->UpdateOrInsert("123456789013", 2, "0A1B2C", 3));
    ASSERT_TRUE(fDevices->UpdateOrInsert("981234567890", 1, k4GGatewayID, 0));
    ASSERT_TRUE(fDevices->UpdateOrInsert("981234567891", 1, k4GGatewayID, 0));
    ASSERT_TRUE(fDevices->LoadFromDB());
    fQueue.SetPreposeCode("1001");

    fGatewayService = MakeService(true);
    fDeviceService = MakeService(false);
  }
  // The null checks cover a SetUp that ended early. Stopping both services here ends the traffic
  // while the registries, rings and queue that the handlers refer to still exist.
  void TearDown() override {
    if (fGatewayService) fGatewayService->Stop();
    if (fDeviceService) fDeviceService->Stop();
  }

  // Builds one port with the handler class for its side. Port 0 lets the system pick a free port,
  // so parallel runs do not collide; Connect asks for the real one through BoundPort().
  std::unique_ptr<TCommService> MakeService(bool gateway) {
    auto service = std::make_unique<TCommService>(0, SystemClock(), TPoster{}, 3);
    // The gateways, devices and queue are the same objects for both ports, but each port gets its
    // own rings, so partial input on one port cannot mix with that of the other.
    TLinkContext ctx{fGateways, *fDevices, fQueue, gateway ? fGatewayRings : fDeviceRings, SystemClock()};
    ctx.metrics = &fMetrics;
    // A fixed value that GatewayRegistersWithCrLf finds again in ReTrySendCount() of the
    // registered gateway.
    ctx.reTrySendCount = [] { return std::uint8_t{2}; };
    if (gateway) {
      // The three callbacks below each hold a copy of this shared pointer, so they work on one
      // handler, and it lives as long as any of them does. A raw pointer or a local object would
      // be gone once this method returns.
      auto h = std::make_shared<TSocketEvent_Gateway>(std::move(ctx));
      service->RegSocketProc([h](TCommService& s, TConnection& c, const std::uint8_t* d,
                                 std::int32_t n) { h->OnReceiveData(s, c, d, n); },
                             [h](TCommService& s, TConnection& c) { h->OnConnect(s, c); },
                             [h](TCommService& s, TConnection& c) { h->OnDisConnect(s, c); });
    } else {
      auto h = std::make_shared<TSocketEvent_Device>(std::move(ctx));
      service->RegSocketProc([h](TCommService& s, TConnection& c, const std::uint8_t* d,
                                 std::int32_t n) { h->OnReceiveData(s, c, d, n); },
                             [h](TCommService& s, TConnection& c) { h->OnConnect(s, c); },
                             [h](TCommService& s, TConnection& c) { h->OnDisConnect(s, c); });
    }
    // Started after the callbacks are registered, so that no connection can arrive without a
    // handler.
    service->Start();
    return service;
  }

  // Opens a blocking client connection. no_delay switches off the batching of small writes;
  // without it the tests that send single bytes or half a text could see their pieces merged
  // before they leave.
  tcp::socket Connect(TCommService& service) {
    tcp::socket socket(fClient);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.BoundPort()));
    socket.set_option(tcp::no_delay(true));
    return socket;
  }
  // asio::write returns when all the bytes have been handed to the socket and throws on an error.
  // That says nothing about the service having read them, so callers wait for an effect.
  static void Send(tcp::socket& s, const TBytes& bytes) { asio::write(s, asio::buffer(bytes)); }

  // Registers gateway BR-0001 / 0A1B2C on a new connection and returns it.
  tcp::socket RegisteredGateway() {
    // The wait looks for the registry entry by serial number, not for the binding to this
    // connection: if BR-0001 is registered already, it ends at once. Bytes sent later on the
    // returned socket still arrive behind the announcement. EXPECT is used because a fatal ASSERT
    // cannot return from a function that yields a value.
    tcp::socket s = Connect(*fGatewayService);
    Send(s, Text("BR-0001;a;b;c;d;0A1B2C\r\n"));
    EXPECT_TRUE(Eventually([&] { return fGateways.locateBySerialNumber("BR-0001") != nullptr; }));
    return s;
  }
  // Puts a platform command in flight on `entry`, as dispatch would.
  static void InFlight(TCmdQueue& entry, const std::string& json = kClockJson) {
    // Add puts the command in the entry's queue and Get takes it out for sending, after which
    // CurrCmd() holds it. The entry must have no command in flight before the call. A failed
    // ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(test::Add(entry, kAction, json, false));
    std::string action, body;
    TResultCode code{};
    ASSERT_TRUE(test::Get(entry, action, body, code));
  }
  // Flushes first so that lines still held in memory are in the file, then reads the whole file.
  // Lines from earlier steps of the same test are included, so counts taken from it are running
  // totals.
  std::vector<std::string> Texts(const char* file) {
    fLogs->FlushAll();
    return ReadLogTexts(fDb.Home() / "log" / file);
  }

  // Declaration order is part of the design: members are built downwards and destroyed upwards.
  // The pool outlives the devices that use it, fClosing and fMetrics exist before fQueue takes
  // them, and the services go before the registries, queue and rings their handlers refer to.
  TTestDatabase fDb{TTestDb::SQLite};
  std::unique_ptr<TServiceLogs> fLogs;
  std::unique_ptr<TSQLConnPool> fPool;
  TGateways fGateways{SystemClock()};
  std::unique_ptr<TDevices> fDevices;
  metrics::TServiceMetrics fMetrics;  // what the handlers and the queue count
  TStopSignal fClosing;
  TWSSendQueue fQueue{SystemClock(), fClosing, fMetrics};
  TMemoryRings fGatewayRings{SystemClock()}, fDeviceRings{SystemClock()};
  std::unique_ptr<TCommService> fGatewayService, fDeviceService;
  // Nobody calls run() on this context: the client sockets use blocking calls, which do not need
  // it. It is declared last, after everything on the service's side.
  asio::io_context fClient;
};

// The data bytes hold decimal digits with the smallest unit first: 56 34 12 is 12:34:56 and 15 06
// 24 is 2024-06-15. The 06 between the two groups has no place in the answer. No meter number is
// given, so the frame comes from the default meter, 123456789012.
const TBytes kClockReply = ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}});
// Compared as a whole string, so the order of the fields, the quoted action and the unquoted
// preposeCode are all part of what is tested.
const std::string kClockAnswer =
    std::string(R"({"action":")") + kAction +
    R"(","code":200,"msg":"成功","data":{"command":"0311","deviceTime":"2024-06-15 12:34:56"},"preposeCode":1001})";

// An announcement has six fields separated by semicolons; the first becomes the serial number and
// the last the gateway ID.
TEST_F(LinkHandlersTest, GatewayRegistersWithCrLf) {
  tcp::socket s = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  EXPECT_EQ(gateway->GatewayID(), "0A1B2C");
  EXPECT_NE(gateway->LinkHandle(), 0u);
  EXPECT_EQ(gateway->ReTrySendCount(), 2);
  EXPECT_EQ(gateway->SyncClockTime(), 0.0);
  EXPECT_THAT(Texts("Business.log"), Contains("[TCP]收到网关上报信息 - SN[BR-0001] ID[0A1B2C]"));

  // Five fields register nothing.
  tcp::socket other = Connect(*fGatewayService);
  Send(other, Text("BR-0002;a;b;c;0A1B2D\r\n"));
  Send(other, Text("BR-0003;a;b;c;d;0A1B2E\r\n"));
  // The short text went first on the same connection, so once BR-0003 is registered the handler
  // has already passed over BR-0002. The check below then needs no delay, and it also shows that a
  // refused text does not spoil the next one.
  ASSERT_TRUE(Eventually([&] { return fGateways.locateBySerialNumber("BR-0003") != nullptr; }));
  EXPECT_EQ(fGateways.locateBySerialNumber("BR-0002"), nullptr);
}

// An announcement that TCP delivers in two receives: the first part (12 bytes, enough to be
// examined, but three fields and no line end) waits in the ring for the rest.
TEST_F(LinkHandlersTest, GatewayRegistersFromATextInTwoReceives) {
  tcp::socket s = Connect(*fGatewayService);
  // The serial number is in this part and the gateway ID in the next, so the entry checked at the
  // end can only come from both parts joined.
  Send(s, Text("BR-0004;a;b;"));
  // Without the pause both parts might arrive in one receive, and the test would pass without
  // having used the ring.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // so that the service reads it alone
  Send(s, Text("c;d;0A1B2F\r\n"));
  ASSERT_TRUE(Eventually([&] { return fGateways.locateBySerialNumber("BR-0004") != nullptr; }))
      << "the gateway did not register";
  EXPECT_EQ(fGateways.locateBySerialNumber("BR-0004")->GatewayID(), "0A1B2F");
}

// Checks that the result does not depend on how TCP cuts the stream: an envelope in single bytes
// is put together, and two envelopes in one chunk are taken apart.
TEST_F(LinkHandlersTest, ReplyInAnEnvelopeAnswersTheCommandInFlight) {
  const metrics::TServiceMetrics& counts = fMetrics;
  for (const bool byteByByte : {true, false}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "in one chunk with the next envelope");
    // The metrics live as long as the fixture and the loop runs twice, so each pass compares
    // against values read at its start.
    const std::uint64_t trips = counts.roundTrip.Snapshot().count;
    const std::uint64_t answered = counts.answeredOk.Value();
    const std::uint64_t failed = counts.answeredFailed.Value();
    tcp::socket s = RegisteredGateway();
    const auto gateway = fGateways.locateBySerialNumber("BR-0001");
    InFlight(*gateway);
    const TBytes envelope = ReceivedEnvelope(kClockReply);
    if (byteByByte) {
      for (std::uint8_t b : envelope) Send(s, {b});
    } else {
      // The next envelope (a down-link failure, with nothing in flight by then) in the same chunk.
      TBytes two = envelope;
      // An envelope with no payload and status 0x01 is the gateway's own report that the down-link
      // failed.
      const TBytes next = ReceivedEnvelope({}, 0x01);
      two.insert(two.end(), next.begin(), next.end());
      Send(s, two);
    }
    // TakeHead removes the answer, which brings the count back to 0 for the second pass.
    ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 1; }));
    EXPECT_EQ(fQueue.TakeHead(), kClockAnswer);
    // Polled, because the answer can be visible in the queue before the handler has finished with
    // the command.
    EXPECT_TRUE(Eventually([&] { return gateway->CurrCmd().Cmd.empty(); }));
    EXPECT_EQ(gateway->CmdCount(), 0u);
    EXPECT_GT(gateway->lastLiveTime(), 0.0);
    // One round trip and one answer with 200; the failure report after it answered nothing.
    EXPECT_EQ(counts.roundTrip.Snapshot().count - trips, 1u);
    EXPECT_EQ(counts.answeredOk.Value() - answered, 1u);
    EXPECT_EQ(counts.answeredFailed.Value() - failed, 0u);
  }
  EXPECT_THAT(Texts("Business.log"),
              Contains("[TCP]转发数据 -> WS - 编号[" + std::string(kAction) +
                       "] - {\"command\":\"0311\",\"deviceTime\":\"2024-06-15 12:34:56\"} "));
}

// The failure report carries no meter frame, so it is matched to whatever command the gateway has
// in flight. It ends that command with 401 and without a data field, and it counts as a failed
// answer.
TEST_F(LinkHandlersTest, DownLinkFailureAnswers401) {
  tcp::socket s = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  InFlight(*gateway);
  const metrics::TServiceMetrics& counts = fMetrics;
  const std::uint64_t trips = counts.roundTrip.Snapshot().count;
  const std::uint64_t failed = counts.answeredFailed.Value();
  Send(s, ReceivedEnvelope({}, 0x01));
  ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 1; }));
  EXPECT_EQ(counts.answeredFailed.Value() - failed, 1u);
  EXPECT_EQ(counts.roundTrip.Snapshot().count - trips, 0u) << "a failure report is no round trip of the meter's";
  EXPECT_EQ(fQueue.TakeHead(), std::string(R"({"action":")") + kAction +
                                   R"(","code":401,"msg":"网关回应 - 下行通讯失败","preposeCode":1001})");
  EXPECT_TRUE(Eventually([&] { return gateway->CurrCmd().Cmd.empty(); }));
  // The time of last life would come from a meter's reply; here only the gateway has spoken, so it
  // keeps its initial 0.0.
  EXPECT_EQ(gateway->lastLiveTime(), 0.0) << "a failure report is no sign of life";
  EXPECT_THAT(Texts("Business.log"), Contains("[TCP]网关回应 - 下行通讯失败 - 编号[" + std::string(kAction) + "]"));
}

// A reply answers the command in flight only when it comes from that command's meter and, when its
// kind is known, answers that command: a late reply of another meter on the same gateway, or a
// meter's reply to an earlier command, answers nothing and leaves the command waiting.
TEST_F(LinkHandlersTest, OnlyTheCommandsOwnReplyAnswersIt) {
  // Both meters sit behind gateway 0A1B2C, so their replies arrive over one link and the link
  // alone cannot tell them apart.
  const std::string meterA = "123456789012", meterB = "123456789013";
  auto command = [](const std::string& meter, const char* code) {
    return R"({"electricDeviceNum":")" + meter + R"(","command":")" + code + R"("})";
  };
  const TBytes clockOfB = ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}}, "123456789013");
  const TBytes purchaseOfA = ReplyFrame(0x94, 0x64, 3, {{11, {0x00, 0x00}}});
  // An error reply does not say which command it refuses, so the meter is all there is to compare:
  // A's error ends A's 6414 with code 02 in the message, while B's error does not.
  const TBytes errorOfA = ReplyFrame(0xCC, 0x02, 1, {});
  const TBytes errorOfB = ReplyFrame(0xCC, 0x02, 1, {}, "123456789013");
  // A reply whose kind is not known cannot be compared with the command either; coming from the
  // right meter, it ends the command with 401 and an empty message.
  const TBytes unknownOfA = ReplyFrame(0x91, 0x7F, 3, {});
  const std::string clockAnswer = R"("code":200,"msg":"成功","data":{"command":"0311","deviceTime":"2024-06-15 12:34:56"})";
  struct TCase {
    const char* name;
    std::string inFlight;
    TBytes reply;
    std::optional<std::string> answer;  // what the answer holds; nothing: not answered
  };
  // Broadcasts lift the meter check. One case uses the address 999999999999 with 6619; the last
  // two keep A's address with 6618 and 6619 and take B's clock reply, which shows that the code
  // alone is enough. The clock reply's own code, 0311, differs from both and is accepted all the
  // same.
  const TCase cases[] = {
      {"late reply of A, B's command in flight", command(meterB, "0311"), kClockReply, std::nullopt},
      {"B's own reply", command(meterB, "0311"), clockOfB, clockAnswer},
      {"A's clock reply, A's purchase in flight", command(meterA, "6414"), kClockReply, std::nullopt},
      {"A's purchase reply, A's purchase in flight", command(meterA, "6414"), purchaseOfA,
       R"("code":200,"msg":"成功","data":{"command":"6414","deviceState":"0000000000000000"})"},
      {"A's error reply, A's command in flight", command(meterA, "6414"), errorOfA, R"("code":401,"msg":"错误代码[02]")"},
      {"B's error reply, A's command in flight", command(meterA, "6414"), errorOfB, std::nullopt},
      {"a reply of unknown kind from A", command(meterA, "0311"), unknownOfA, R"("code":401,"msg":"")"},
      {"any meter answers a clock broadcast", command("999999999999", "6619"), clockOfB, clockAnswer},
      {"any meter answers a 6618 broadcast", command(meterA, "6618"), clockOfB, clockAnswer},
      {"any meter answers a 6619 broadcast", command(meterA, "6619"), clockOfB, clockAnswer},
  };
  // Lines about a reply that answers nothing, naming the command in flight.
  auto RefusalLines = [&](const char* log) {
    // Reads the full log each time, so the result grows by one with every refused case and is
    // compared with the running total in `refused`, not with 1.
    const auto texts = Texts(log);
    const std::string line = "[TCP]应答与在途指令不符 - 不转发 - 编号[" + std::string(kAction) + "] 表号[";
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(line); });
  };
  std::ptrdiff_t refused = 0;
  tcp::socket s = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    InFlight(*gateway, c.inFlight);
    Send(s, ReceivedEnvelope(c.reply));
    // An expected answer is taken off the queue and ends the command, so the next case starts with
    // both empty.
    if (c.answer) {
      ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 1; }));
      EXPECT_THAT(fQueue.TakeHead().value_or(""), HasSubstr(*c.answer));
      EXPECT_TRUE(Eventually([&] { return gateway->CurrCmd().Cmd.empty(); }));
      continue;
    }
    ++refused;
    // The log line is the proof that the reply has been handled. Checking the empty queue before
    // it appears would pass even if an answer were still on its way.
    for (const char* log : {"Business.log", "GATAWAY.log"}) {
      ASSERT_TRUE(Eventually([&] { return RefusalLines(log) == refused; })) << log;
    }
    EXPECT_EQ(fQueue.Count(), 0u);
    EXPECT_EQ(gateway->CurrCmd().Cmd, kAction) << "the command still waits for its own reply";
    // A refused reply leaves the command in flight, and InFlight for the next case needs that
    // place free.
    ASSERT_TRUE(test::Finish(*gateway, kAction, false, 0));  // cleared for the next case, as a give-up would
  }
}

// A late data set of a meter whose command was given up is still its reading, but answers nothing.
TEST_F(LinkHandlersTest, LateDataSetIsStoredButAnswersNoOtherCommand) {
  tcp::socket s = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  InFlight(*gateway, R"({"electricDeviceNum":"123456789013","command":"0811","road":"0011"})");
  // The four bytes are decimal digits, lowest first, with two decimals: 50 34 12 00 reads
  // 00123450, which is 1234.50 and appears as 1234.5. The frame comes from meter 123456789012,
  // though the command in flight is for 123456789013.
  Send(s, ReceivedEnvelope(DataSetReply(1, {{{4, {0x50, 0x34, 0x12, 0x00}}}})));
  const auto meter = fDevices->LocateBySN("123456789012");
  ASSERT_TRUE(Eventually([&] { return meter->CollectTime() > 0; }));
  EXPECT_THAT(meter->Collect().CollectJson, HasSubstr(R"("elecZ":1234.5)")) << "read with its own road mask";
  // The reading belongs to the meter that sent it; the meter named in the command gets nothing.
  EXPECT_EQ(fDevices->LocateBySN("123456789013")->CollectTime(), 0.0);
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(gateway->CurrCmd().Cmd, kAction);
}

// A reply read while dispatch gives its command up finds the answer claimed: it is stored as a
// reading but not sent to the platform a second time.
TEST_F(LinkHandlersTest, AReplyToACommandBeingGivenUpIsNotAnsweredTwice) {
  tcp::socket s = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  InFlight(*gateway, R"({"electricDeviceNum":"123456789012","command":"0811","road":"0011"})");
  // Claiming reserves the right to answer without clearing the command, so CurrCmd() still shows
  // it. The handler sees that the right is taken and sends nothing, which keeps the platform from
  // getting two answers for one action.
  ASSERT_TRUE(test::Claim(*gateway, kAction));  // dispatch, giving it up
  Send(s, ReceivedEnvelope(DataSetReply(1, {{{4, {0x50, 0x34, 0x12, 0x00}}}})));
  const auto meter = fDevices->LocateBySN("123456789012");
  ASSERT_TRUE(Eventually([&] { return meter->CollectTime() > 0; }));
  // The reading may be stored before the handler gets to the answer, so the test also waits for
  // the line about the late reply before it looks at the queue.
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("Business.log");
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("[TCP]应答晚于指令结束 - 不转发 - 编号[" + std::string(kAction) + "]");
    });
  }));
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(gateway->CurrCmd().Cmd, kAction) << "left to the one that claimed it";

  // A down-link failure report for it answers nothing either.
  Send(s, ReceivedEnvelope({}, 0x01));
  // This second reading, 60 34 12 00 or 1234.6, is a marker: it follows the failure report on the
  // same connection, so once it is stored the report has been handled too.
  Send(s, ReceivedEnvelope(DataSetReply(1, {{{4, {0x60, 0x34, 0x12, 0x00}}}})));
  ASSERT_TRUE(Eventually([&] { return meter->Collect().CollectJson.find("1234.6") != std::string::npos; }));
  EXPECT_EQ(fQueue.Count(), 0u);
}

// A reading needs no command: it goes to the registry and to the table, and the log line carries
// an empty action number because there was nothing to answer.
TEST_F(LinkHandlersTest, DataSetReadingIsStoredWithNothingInFlight) {
  tcp::socket s = RegisteredGateway();
  const TBytes reading = DataSetReply(1, {{{4, {0x50, 0x34, 0x12, 0x00}}}});
  Send(s, ReceivedEnvelope(reading));
  const auto meter = fDevices->LocateBySN("123456789012");
  ASSERT_TRUE(Eventually([&] { return meter->CollectTime() > 0; }));
  EXPECT_THAT(meter->Collect().CollectJson, HasSubstr(R"("elecZ":1234.5)"));
  EXPECT_EQ(fQueue.Count(), 0u);
  TDataSet rows;
  ASSERT_TRUE(fPool->SQLQuery("SELECT collectJson FROM t_b_device WHERE sn = :sn", {"123456789012"}, rows, false));
  // The registry and the row must hold the same text, since LoadFromDB fills the registry from
  // this table at start.
  EXPECT_EQ(ValueAsString(rows.Rows.at(0).at(0)), meter->Collect().CollectJson);
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("Business.log");
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("[TSocketEvent_Gateway.RecvBuffer]不转发数据 - 编号[] - {\"command\":\"0811\"");
    });
  }));
}

// A reply speaks for its meter only on the link that meter is reached through: the connection that
// announced its gateway's ID, or the one a 4G meter reported on. A valid reply from any other
// connection (unregistered, another gateway's, another meter's) stores nothing and answers nothing,
// though both meters have a command in flight: one line in the port's log and Business.log names
// the connection it came on and the meter's link. The right links still work afterwards.
TEST_F(LinkHandlersTest, AReplyFromAnyLinkButItsMetersIsDropped) {
  const std::string gatewayMeter = "123456789012", ownMeter = "981234567890";
  tcp::socket gateway = RegisteredGateway();
  const auto gatewayEntry = fGateways.locateBySerialNumber("BR-0001");
  InFlight(*gatewayEntry, R"({"electricDeviceNum":"123456789012","command":"0811"})");
  tcp::socket own = Connect(*fDeviceService);
  // A meter's report is its serial number alone, two digits to a byte in reading order: 98 12 34
  // 56 78 90 is 981234567890.
  Send(own, TBytes{0x98, 0x12, 0x34, 0x56, 0x78, 0x90});
  const auto ownEntry = fDevices->LocateBySN(ownMeter);
  // The handle must be set before it is used below, both for the expected log text and for the
  // meter's link to count as its own.
  ASSERT_TRUE(Eventually([&] { return ownEntry->LinkHandle() != 0; }));
  InFlight(*ownEntry, R"({"electricDeviceNum":"981234567890","command":"0811"})");

  // Another gateway, and another 4G meter, each registered on a connection of its own.
  tcp::socket otherGateway = Connect(*fGatewayService);
  Send(otherGateway, Text("BR-0009;a;b;c;d;0D0E0F\r\n"));
  ASSERT_TRUE(Eventually([&] { return fGateways.locateBySerialNumber("BR-0009") != nullptr; }));
  tcp::socket otherMeter = Connect(*fDeviceService);
  Send(otherMeter, TBytes{0x98, 0x12, 0x34, 0x56, 0x78, 0x91});
  ASSERT_TRUE(Eventually([&] { return fDevices->LocateBySN("981234567891")->LinkHandle() != 0; }));
  tcp::socket stranger = Connect(*fDeviceService);  // never registers

  // The link texts hold handles given out at run time, so they are built here, after both entries
  // are bound.
  const std::string gatewayLink = "网关[0A1B2C] SocketHandle:" + std::to_string(gatewayEntry->LinkHandle());
  const std::string ownLink = "4G SocketHandle:" + std::to_string(ownEntry->LinkHandle());
  // 9999.99 differs from the 1234.5 sent at the end, so a forged reading that got through could
  // not be mistaken for the real one.
  auto forged = [](const std::string& meter) {  // elecZ 9999.99
    return DataSetReply(1, {{{4, {0x99, 0x99, 0x99, 0x00}}}}, meter.c_str());
  };
  struct TCase {
    const char* name;
    // A reference, because a socket cannot be copied and the case has to send on the connection
    // registered above.
    tcp::socket& from;
    bool gatewayPort;
    std::string meter;
    std::string meterLink;
  };
  // No two cases share both connection and meter, which is why exactly one matching line is
  // expected for each. No connection sends more than two of these replies, which stays within the
  // three that are written in full.
  const TCase cases[] = {
      {"the device port, unregistered, for a meter behind a gateway", stranger, false, gatewayMeter,
       gatewayLink},
      {"the device port, unregistered, for a 4G meter (before any report)", stranger, false, ownMeter,
       ownLink},
      {"another gateway's link", otherGateway, true, gatewayMeter, gatewayLink},
      {"another 4G meter's link, for a 4G meter", otherMeter, false, ownMeter, ownLink},
      {"another 4G meter's link, for a meter behind a gateway", otherMeter, false, gatewayMeter, gatewayLink},
      {"the gateway's link, for a 4G meter", gateway, true, ownMeter, ownLink},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes frame = forged(c.meter);
    // The gateway port expects the frame wrapped in an envelope; the device port takes it bare.
    Send(c.from, c.gatewayPort ? ReceivedEnvelope(frame) : frame);
    // The client's local port is the peer port that the service sees, which ties the line to one
    // connection. The receiving port's name and handle stand between the compared start and end
    // and are left out.
    const std::string line = "来自[127.0.0.1:" + std::to_string(c.from.local_endpoint().port()) + "] 表号[" +
                             c.meter + "] 该表链路[" + c.meterLink + "] - " + BytesToHexStr(frame);
    auto lines = [&](const char* log) {
      const auto texts = Texts(log);
      return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.starts_with("[TCP]应答不在该表链路 - 丢弃 - 收到于") && t.ends_with(line);
      });
    };
    for (const char* log : {"Business.log", c.gatewayPort ? "GATAWAY.log" : "DEVICE.log"}) {
      ASSERT_TRUE(Eventually([&] { return lines(log) == 1; })) << log;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // anything more would show now
  for (const std::string& sn : {gatewayMeter, ownMeter}) {
    EXPECT_EQ(fDevices->LocateBySN(sn)->CollectTime(), 0.0) << sn;
    TDataSet rows;
    ASSERT_TRUE(fPool->SQLQuery("SELECT collectJson FROM t_b_device WHERE sn = :sn", {sn}, rows, false));
    EXPECT_EQ(ValueAsString(rows.Rows.at(0).at(0)), "") << sn;
  }
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(gatewayEntry->CurrCmd().Cmd, kAction);
  EXPECT_EQ(ownEntry->CurrCmd().Cmd, kAction);
  // A decoded reading that answers nothing would leave this text in the log, as in
  // DataSetReadingIsStoredWithNothingInFlight. Its absence shows that the link is checked before
  // the data is read.
  EXPECT_THAT(Texts("Business.log"), Not(Contains(HasSubstr("不转发数据")))) << "nothing was decoded";

  // Each meter's own link: stored and answered.
  const TBytes real = DataSetReply(1, {{{4, {0x50, 0x34, 0x12, 0x00}}}}, gatewayMeter.c_str());
  Send(gateway, ReceivedEnvelope(real));
  Send(own, DataSetReply(1, {{{4, {0x50, 0x34, 0x12, 0x00}}}}, ownMeter.c_str()));
  // One answer from each port goes into the shared queue. The ports work independently, so the
  // order is open; the check on the head below holds for either, as both readings are 1234.5.
  ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 2; }));
  for (const std::string& sn : {gatewayMeter, ownMeter}) {
    EXPECT_THAT(fDevices->LocateBySN(sn)->Collect().CollectJson, HasSubstr(R"("elecZ":1234.5)")) << sn;
  }
  EXPECT_THAT(fQueue.TakeHead().value_or(""), HasSubstr(R"("elecZ":1234.5)"));
  EXPECT_TRUE(
      Eventually([&] { return gatewayEntry->CurrCmd().Cmd.empty() && ownEntry->CurrCmd().Cmd.empty(); }));
}

// A stranger that sends reply after reply is written in full three times, the rest counted (in a
// line a minute later).
TEST_F(LinkHandlersTest, RepeatedRepliesFromAStrangerAreCounted) {
  // This connection does not register, and no gateway is connected in this test, so the meter's
  // link is written as gateway 0A1B2C, not connected.
  tcp::socket stranger = Connect(*fDeviceService);
  for (int i = 0; i < 6; ++i) Send(stranger, kClockReply);
  // A report behind them on the same connection: once its line is written, the six were handled.
  Send(stranger, TBytes{0x98, 0x00, 0x00, 0x00, 0x00, 0x02});
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("Business.log");
    return std::find(texts.begin(), texts.end(), "[TCP]收到电表终端上报信息 - SN[980000000002]") !=
           texts.end();
  }));
  const std::string full = "[TCP]应答不在该表链路 - 丢弃 - 收到于设备端口[SocketHandle:";
  const std::string sides = "] 来自[127.0.0.1:" + std::to_string(stranger.local_endpoint().port()) +
                            "] 表号[123456789012] 该表链路[网关[0A1B2C] 未连接] - ";
  for (const char* log : {"Business.log", "DEVICE.log"}) {
    const auto texts = Texts(log);
    // The handle lies between the two compared pieces and is skipped. Of the six replies three are
    // written in full and three are only counted, and both logs follow the same limit.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.starts_with(full) && t.find(sides) != t.npos; }),
              3)
        << log;
  }
}

TEST_F(LinkHandlersTest, BadCrcIsLoggedInBothLogs) {
  tcp::socket s = Connect(*fDeviceService);
  // Inverting the byte before the last breaks the checksum but leaves the length and the closing
  // byte as they were, so the frame is still recognised as complete and fails on the CRC alone.
  TBytes bad = kClockReply;
  bad[bad.size() - 2] ^= 0xFF;
  Send(s, bad);
  const std::string line = "接收数据-[设备数据][";
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("SYS.log");
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.starts_with(line) && t.find("CRC16校验错误") != t.npos; });
  }));
  // SYS.log was polled first; this log is read once afterwards and must hold the refused frame in
  // full as hex.
  const auto device = Texts("DEVICE.log");
  EXPECT_TRUE(std::any_of(device.begin(), device.end(), [&](const std::string& t) {
    return t.starts_with(line) && t.find("]校验失败 CRC16校验错误 - " + BytesToHexStr(bad)) != t.npos;
  }));
}

TEST_F(LinkHandlersTest, MeterRegistersAndItsRepliesAnswerItsOwnQueue) {
  tcp::socket s = Connect(*fDeviceService);
  Send(s, TBytes{0x98, 0x12, 0x34, 0x56, 0x78, 0x90});
  const auto meter = fDevices->LocateBySN("981234567890");
  ASSERT_TRUE(Eventually([&] { return meter->LinkHandle() != 0; }));
  EXPECT_EQ(meter->lastLiveTime(), 0.0) << "a report is no sign of life";
  EXPECT_THAT(Texts("Business.log"), Contains("[TCP]收到电表终端上报信息 - SN[981234567890]"));

  InFlight(*meter, R"({"electricDeviceNum":"981234567890","command":"211C"})");
  // The two state bytes come low byte first: 05 80 is 0x8005, written out in binary as
  // 1000000000000101.
  Send(s, ReplyFrame(0x9C, 0x21, 3, {{11, {0x05, 0x80}}}, "981234567890"));
  ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 1; }));
  EXPECT_EQ(fQueue.TakeHead(), std::string(R"({"action":")") + kAction +
                                   R"(","code":200,"msg":"成功","data":{"command":"211C",)"
                                   R"("deviceState":"1000000000000101"},"preposeCode":1001})");
  EXPECT_TRUE(Eventually([&] { return meter->CurrCmd().Cmd.empty(); }));
  EXPECT_GT(meter->lastLiveTime(), 0.0);

  // Closing the connection unbinds the meter.
  s.close();
  // Closing the client's socket reaches the service as the end of the stream, and its disconnect
  // callback sets the handle back to 0.
  EXPECT_TRUE(Eventually([&] { return meter->LinkHandle() == 0; }));
}

// Three bad replies in a row on one link. The first ends its command; the other two must leave
// theirs in flight, so the second command also serves the third step.
TEST_F(LinkHandlersTest, ErrorAndShortRepliesOnAMeterLink) {
  tcp::socket s = Connect(*fDeviceService);
  Send(s, TBytes{0x98, 0x12, 0x34, 0x56, 0x78, 0x90});
  const auto meter = fDevices->LocateBySN("981234567890");
  ASSERT_TRUE(Eventually([&] { return meter->LinkHandle() != 0; }));

  const std::string clockOfMeter = R"({"electricDeviceNum":"981234567890","command":"0311"})";
  InFlight(*meter, clockOfMeter);
  Send(s, ReplyFrame(0xCC, 0x02, 1, {}, "981234567890"));
  ASSERT_TRUE(Eventually([&] { return fQueue.Count() == 1; }));
  EXPECT_EQ(fQueue.TakeHead(),
            std::string(R"({"action":")") + kAction + R"(","code":401,"msg":"错误代码[02]","preposeCode":1001})");

  // A reply shorter than its layout is refused and left to the dispatcher's time-out.
  InFlight(*meter, clockOfMeter);
  // This reply to 0511 passes the frame checks but carries too few data bytes for its layout, so
  // it is refused before any value is read from it.
  const TBytes shortRates = ReplyFrame(0x91, 0x05, 9, {}, "981234567890");
  Send(s, shortRates);
  const std::string refusal =
      "接收数据-[设备数据][" + std::to_string(meter->LinkHandle()) + "]应答长度不足 指令[0511] - " + BytesToHexStr(shortRates);
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("SYS.log");
    return std::find(texts.begin(), texts.end(), refusal) != texts.end();
  }));
  EXPECT_THAT(Texts("DEVICE.log"), Contains(refusal));
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(meter->CurrCmd().Cmd, kAction);

  // An impossible date fails the decoding: the handler's error line, nothing answered.
  Send(s, ReplyFrame(0x91, 0x86, 13, {{12, {0x01, 0x30, 0x08, 0x15, 0x13, 0x24}}}, "981234567890"));
  // Read like the end of the clock reply, 15 13 24 is day 15 of month 13. The decoder's failure is
  // caught and logged in the handler, and the connection and the command both survive it.
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("SYS.log");
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("[TSocketEvent_Device.RecvBuffer]网关回应数据处理异常 - ");
    });
  }));
  EXPECT_EQ(fQueue.Count(), 0u);
  EXPECT_EQ(meter->CurrCmd().Cmd, kAction);
}

TEST_F(LinkHandlersTest, ReRegistrationMovesTheBinding) {
  tcp::socket first = RegisteredGateway();
  const auto gateway = fGateways.locateBySerialNumber("BR-0001");
  const TLinkHandle firstHandle = gateway->LinkHandle();
  tcp::socket second = Connect(*fGatewayService);
  Send(second, Text("BR-0001;a;b;c;d;0A1B2C\r\n"));
  // The entry exists already, so waiting for it to appear would prove nothing; a changed handle
  // shows that the second connection has taken over.
  ASSERT_TRUE(Eventually([&] { return gateway->LinkHandle() != firstHandle; }));
  const TLinkHandle secondHandle = gateway->LinkHandle();
  // Both peer addresses are read before first.close(), since local_endpoint() throws on a closed
  // socket.
  const std::string firstPeer = "127.0.0.1:" + std::to_string(first.local_endpoint().port());
  const std::string secondPeer = "127.0.0.1:" + std::to_string(second.local_endpoint().port());
  first.close();
  // Waits until the service has dealt with the old connection's end. Checked earlier, the binding
  // would look right simply because the disconnect had not been handled yet.
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("GATAWAY.log");
    return std::find(texts.begin(), texts.end(), "客户端[SocketHandle:" + std::to_string(firstHandle) + "]已断开") !=
           texts.end();
  }));
  // A disconnect may clear a binding only if it still belongs to the closing connection; otherwise
  // the old link's end would cut off the gateway's new one.
  EXPECT_EQ(gateway->LinkHandle(), secondHandle);
  EXPECT_EQ(fGateways.Count(), 1);
  // The move is a warning in both logs, naming both connections.
  const std::string warning = "网关SN[BR-0001]已由新连接接管 - 原连接[SocketHandle:" + std::to_string(firstHandle) + " " +
                              firstPeer + "] 新连接[SocketHandle:" + std::to_string(secondHandle) + " " + secondPeer + "]";
  EXPECT_THAT(Texts("GATAWAY.log"), Contains(warning));
  EXPECT_THAT(Texts("SYS.log"), Contains(warning));
}

// The same rule as for gateways, on the device port: the latest connection to report a serial
// number holds the meter, and the earlier one stays open without it.
TEST_F(LinkHandlersTest, AMeterReportingFromASecondConnectionMovesWithAWarning) {
  const TBytes report{0x98, 0x12, 0x34, 0x56, 0x78, 0x90};
  tcp::socket first = Connect(*fDeviceService);
  Send(first, report);
  const auto meter = fDevices->LocateBySN("981234567890");
  ASSERT_TRUE(Eventually([&] { return meter->LinkHandle() != 0; }));
  const TLinkHandle firstHandle = meter->LinkHandle();
  tcp::socket second = Connect(*fDeviceService);
  Send(second, report);
  ASSERT_TRUE(Eventually([&] { return meter->LinkHandle() != firstHandle; }));
  // Built while both sockets are open and the meter is bound to the second, as it needs both local
  // ports and the current handle.
  const std::string line = "电表SN[981234567890]已由新连接接管 - 原连接[SocketHandle:" + std::to_string(firstHandle) +
                           " 127.0.0.1:" + std::to_string(first.local_endpoint().port()) +
                           "] 新连接[SocketHandle:" + std::to_string(meter->LinkHandle()) + " 127.0.0.1:" +
                           std::to_string(second.local_endpoint().port()) + "]";
  EXPECT_THAT(Texts("DEVICE.log"), Contains(line));
  EXPECT_THAT(Texts("SYS.log"), Contains(line));
  // Closing the old connection leaves the new binding alone; closing the new one unbinds it.
  const TLinkHandle secondHandle = meter->LinkHandle();
  first.close();
  // The count falling to 1 shows that the service has noticed the first connection's end before
  // the binding is checked.
  ASSERT_TRUE(Eventually([&] { return fDeviceService->ConnectionCount() == 1; }));
  EXPECT_EQ(meter->LinkHandle(), secondHandle);
  second.close();
  ASSERT_TRUE(Eventually([&] { return meter->LinkHandle() == 0; }));
}

TEST_F(LinkHandlersTest, UnknownMessagesOnTheDevicePort) {
  tcp::socket s = Connect(*fDeviceService);
  // No meter has this serial number: only the line is written.
  Send(s, TBytes{0x98, 0x00, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(Eventually([&] {
    const auto texts = Texts("Business.log");
    return std::find(texts.begin(), texts.end(), "[TCP]收到电表终端上报信息 - SN[980000000001]") != texts.end();
  }));
  // A report does not create a meter: the registry holds what was loaded from the database, and an
  // unknown serial number leaves it as it was.
  EXPECT_EQ(fDevices->LocateBySN("980000000001"), nullptr);
  EXPECT_EQ(fDevices->LocateBySN("981234567890")->LinkHandle(), 0u) << "no other meter was bound";
}

}  // namespace
}  // namespace vantrel::test
