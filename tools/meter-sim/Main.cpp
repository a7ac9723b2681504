// meter-sim: the field side of a Vantrel site on 127.0.0.1, for tests, demos and load. It plays any
// number of gateways (each registers with its "BR-" text, carries meters on its ways and answers in
// envelopes) and meters with their own 4G link (each registers with its 98H report), and answers
// every command of the service as its meters would (see MeterProtocol.h), or plays the faults asked
// for: silence, error replies, down-link failures, split and slow links, junk between frames, slow
// and late meters (a late one answers after its command was given up), a 4G link that drops. It
// reconnects and registers again when the service closes a link. Lines per message on standard
// output (not with --quiet), a stats line every --stats-every seconds, and a summary when it ends
// (SIGTERM, SIGINT or --max-seconds).
//
// Offline modes for checking the replies without a network: --answer HEX prints the reply to a
// device frame, --answer-envelope HEX the reply envelope to an envelope; both repeatable, answered
// in order by meters that keep their state from one request to the next.
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/meter-sim/Fleet.h"
#include "tools/meter-sim/MeterProtocol.h"
#include "tools/meter-sim/Simulator.h"

namespace {

using peer::TBytes;
using peer::TMessage;

volatile std::sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

bool Listed(const std::vector<std::string>& list, const std::string& sn) {
  return std::find(list.begin(), list.end(), sn) != list.end();
}

// Answers the requests in order, one line each (an empty line where the meter stays silent); the
// meters keep their state from one request to the next.
int AnswerOffline(const std::vector<std::string>& requests, bool envelope, const metersim::TFleetPlan& plan,
                  std::uint8_t errorCode) {
  std::map<std::string, peer::TMeterState> meters;  // by address text
  for (const std::string& hex : requests) {
    const auto bytes = peer::ParseHex(hex);
    if (!bytes) {
      std::cerr << "not hexadecimal: " << hex << "\n";
      return 2;
    }
    std::string why;
    TBytes frame = *bytes;
    std::optional<TMessage> m;
    if (envelope) {
      TBytes stream = *bytes;
      m = peer::TakeGatewayMessage(stream);
      why = m ? m->problem : "not a whole envelope";
      if (!m || m->kind != TMessage::TKind::Envelope) {
        std::cerr << why << "\n";
        return 1;
      }
      frame = m->frame;
    }
    const auto request = peer::ReadFrame(frame, why);
    if (!request) {
      std::cerr << why << "\n";
      return 1;
    }
    const std::string sn = peer::AddressText(request->address);
    const auto wrap = [&](const TBytes& reply, std::uint8_t status) {
      return envelope ? peer::BuildGatewayEnvelope(m->gatewayId, m->way, status, reply) : reply;
    };
    if (Listed(plan.silent, sn)) {
      std::cout << "\n";
    } else if (envelope && Listed(plan.downlinkFail, sn)) {
      std::cout << peer::HexText(wrap({}, 0x01)) << "\n";
    } else if (Listed(plan.errorReply, sn)) {
      std::cout << peer::HexText(wrap(peer::ErrorReply(request->address, errorCode), 0x00)) << "\n";
    } else {
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      std::cout << peer::HexText(wrap(peer::AnswerRequest(*request, meters[sn], errorCode, now).frame, 0x00)) << "\n";
    }
  }
  return 0;
}

// As many open files as the hard limit allows: every link is one.
rlim_t RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "meter-sim: simulates gateways and 4G meters for a Vantrel service on 127.0.0.1 (tests, demos, load).\n"
      "Each gateway registers with its \"BR-\" text and answers for the meters on its ways; each 4G meter\n"
      "registers with its 98H report. Every command gets a well-formed reply from a meter with state.\n"
      "Generated serial numbers, with B = --serial-base and counting from 0:\n"
      "  gateway g: serial GW + 8 digits of B+g, ID the last 6 digits of B+g (decimal)\n"
      "  meter j of gateway g: 6 digits of B+g then 6 digits of j+1, on way j mod 4 (channel A1B1..A4B4)\n"
      "  4G meter k: 98 + 10 digits of B+k\n"
      "Without --gateways there is one gateway, --gateway-serial/--gateway-id; with it, gateway 1 takes\n"
      "those two when given. --gateway-meter meters sit on gateway 1."};
  metersim::TFleetPlan plan;
  metersim::TRunOptions run;
  std::vector<std::string> answer, answerEnvelope;
  std::string errorCode = "01", writeDevices;
  bool slow = false;
  app.add_option("--host", run.host, "The service's IPv4 address");
  app.add_option("--gateway-port", run.gatewayPort, "The service's gateway port (0: no gateways)");
  app.add_option("--device-port", run.devicePort, "The service's device port (0: no 4G meters)");
  app.add_option("--gateways", plan.gatewayCount, "Number of gateways, with generated serials and IDs")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--meters-per-gateway", plan.metersPerGateway, "Generated meters on each gateway")
      ->check(CLI::Range(0, 100000));
  app.add_option("--meters-4g", plan.meters4gCount, "Generated meters with their own 4G link")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--serial-base", plan.serialBase, "B of the generated serial numbers (default 1)")
      ->check(CLI::Range(0u, 99999999u));
  auto* serial = app.add_option("--gateway-serial", plan.gatewaySerial, "The gateway's serial number (BR-SERIAL)");
  auto* id = app.add_option("--gateway-id", plan.gatewayId, "The gateway's ID (its last six hexadecimal digits name it)");
  app.add_option("--gateway-meter", plan.gatewayMeters,
                 "SN:WAY, a meter behind gateway 1 and the channel byte the service must address (repeatable)");
  app.add_option("--meter-4g", plan.meters4g, "Serial number of a meter with its own 4G link, 98.......... (repeatable)");
  app.add_option("--silent", plan.silent, "SN: that meter never answers (repeatable)");
  app.add_option("--error-reply", plan.errorReply, "SN: that meter answers every command with an error reply (repeatable)");
  app.add_option("--downlink-fail", plan.downlinkFail,
                 "SN: its gateway answers every command for it with an envelope of status 01H, no frame (repeatable)");
  app.add_option("--late", plan.late,
                 "SN: a meter behind a gateway whose replies are held until the gateway is next asked about another "
                 "meter, then sent just ahead of that meter's reply (repeatable)");
  app.add_option("--slow-meter", plan.slowMeters, "SN:MS: that meter answers MS ms after each request (repeatable)");
  app.add_option("--drop-every", plan.dropEvery,
                 "SN:SECONDS: that 4G meter's link is closed every SECONDS and connects again (repeatable)");
  app.add_flag("--balance-from-serial", plan.balanceFromSerial,
               "Every meter starts with a balance of 1000.00 plus the last four digits of its serial");
  app.add_option("--error-code", errorCode, "The error code (one hexadecimal byte) of error replies");
  app.add_flag("!--no-broadcast-reply", run.answerBroadcasts, "Do not answer clock broadcasts");
  app.add_flag("--split", run.traffic.split, "Send every reply in random pieces, 1 to 20 ms apart");
  app.add_flag("--junk", run.traffic.junk, "Put 1 to 8 junk bytes ahead of every reply");
  app.add_option("--reply-delay-ms", run.traffic.replyDelayMs, "Send each reply this many ms after the request")
      ->check(CLI::Range(0u, 600000u));
  app.add_flag("--slow", slow, "A slow line: --bytes-per-second 240 (2400 baud)");
  app.add_option("--bytes-per-second", run.traffic.bytesPerSecond, "Replies go out at this many bytes a second")
      ->check(CLI::Range(0u, 100000000u));
  app.add_option("--seed", run.seed, "Seed of the random pieces and junk");
  app.add_option("--connect-rate", run.connectRate, "New connections a second at most")->check(CLI::Range(1u, 1000000u));
  app.add_option("--write-devices", writeDevices,
                 "Write the meters as the platform's device-list records (JSON array) to FILE; exit if no port given");
  app.add_option("--stats-every", run.statsEvery, "A stats line every S seconds")->check(CLI::Range(0.0, 86400.0));
  app.add_option("--max-seconds", run.maxSeconds, "End after this many seconds at most");
  app.add_option("--connect-tries", run.connectTries, "Connection attempts in a row (0.5 s apart) before giving up");
  app.add_option("--reconnect-limit", run.reconnectLimit, "Lost connections after which a link gives up");
  app.add_flag("--quiet", run.quiet, "No line per message (connections only up to 64 links), stats and summary");
  app.add_option("--answer", answer, "Offline: print the reply to this device frame (hexadecimal; repeatable) and exit");
  app.add_option("--answer-envelope", answerEnvelope, "Offline: print the reply envelope to this envelope (repeatable) and exit");
  CLI11_PARSE(app, argc, argv);
  plan.gatewaySerialGiven = serial->count() > 0;
  plan.gatewayIdGiven = id->count() > 0;
  plan.gateways = run.gatewayPort != 0 || !writeDevices.empty();
  if (slow && run.traffic.bytesPerSecond == 0) run.traffic.bytesPerSecond = 240;

  const auto code = peer::ParseHex(errorCode);
  if (!code || code->size() != 1) {
    std::cerr << "meter-sim: --error-code takes one byte in hexadecimal\n";
    return 2;
  }
  run.errorCode = (*code)[0];
  if (!answer.empty()) return AnswerOffline(answer, false, plan, run.errorCode);
  if (!answerEnvelope.empty()) return AnswerOffline(answerEnvelope, true, plan, run.errorCode);

  try {
    metersim::TFleet fleet = metersim::BuildFleet(plan);
    if (!writeDevices.empty()) {
      std::ofstream out(writeDevices);
      out << metersim::DeviceRecords(fleet);
      out.close();
      if (!out) {
        std::cerr << "meter-sim: cannot write " << writeDevices << "\n";
        return 2;
      }
      if (run.gatewayPort == 0 && run.devicePort == 0) return 0;
    }
    const std::size_t links = (run.gatewayPort != 0 ? fleet.gateways.size() : 0) +
                              (run.devicePort != 0 ? fleet.meters4g.size() : 0);
    const rlim_t files = RaiseFileLimit();
    if (links + 16 > files) {
      std::cerr << "meter-sim: " << links << " links need more open files than this process may have (" << files
                << "); run several meter-sim processes with different --serial-base\n";
      return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    metersim::TSimulator simulator(fleet, run, gStop);
    return simulator.Run();
  } catch (const std::exception& e) {
    std::cerr << "meter-sim: " << e.what() << "\n";
    return 2;
  }
}
