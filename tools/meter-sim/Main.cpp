// meter-sim: the field side of a Vantrel site, for soak and end-to-end tests on 127.0.0.1. It
// plays one gateway (registers with its "BR-" text, carries meters on its ways and answers inside
// envelopes) and one meter with its own 4G link (registers with its 98H report), and answers every
// command frame with a well-formed reply (see PeerProtocol.h for which). It reconnects and registers
// again when the service closes a link. One line per message on standard output, and a summary
// when it ends (SIGTERM, SIGINT or --max-seconds).
//
// Offline modes for checking the replies without a network: --answer HEX prints the reply to one
// device frame, --answer-envelope HEX the reply envelope to one envelope.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/meter-sim/MeterProtocol.h"

namespace {

using peer::TBytes;
using peer::TMessage;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

const Clock::time_point gStart = Clock::now();

double Elapsed() { return std::chrono::duration<double>(Clock::now() - gStart).count(); }

bool gQuiet = false;

void Say(const std::string& line) {
  std::printf("%9.3f %s\n", Elapsed(), line.c_str());
  std::fflush(stdout);
}
void Detail(const std::string& line) {
  if (!gQuiet) Say(line);
}

struct TMeter {
  std::string sn;
  int way = 0;  // the channel byte the service must put into its envelopes
  peer::TMeterState state;
};

struct TCounts {
  unsigned connects = 0, messages = 0, heartbeats = 0, replies = 0, errorReplies = 0, unknownMeter = 0,
           wayMismatch = 0, idMismatch = 0, malformed = 0, broadcasts = 0;
};

// One TCP link to the service: the gateway's or the 4G meter's.
struct TLink {
  std::string name;  // "gw" or "4g"
  int port = 0;
  int fd = -1;
  TBytes stream;
  Clock::time_point nextTry = Clock::now();
  unsigned failedTries = 0;  // in a row
  unsigned reconnects = 0;   // connections lost so far
  bool gaveUp = false;
  TCounts counts;
};

struct TOptions {
  std::string host = "127.0.0.1";
  int gatewayPort = 0, devicePort = 0;
  std::string gatewaySerial = "SOAK0001";
  std::string gatewayId = "0A1B2C";
  std::vector<std::string> gatewayMeters;  // SN:WAY
  std::string meter4g;
  std::string errorCode = "01";
  bool answerBroadcasts = true;
  double maxSeconds = 900;
  unsigned connectTries = 120;  // in a row, 0.5 s apart
  unsigned reconnectLimit = 30;
};

class TPeer {
 public:
  explicit TPeer(const TOptions& o) : fOpt(o), fGatewayId(peer::GatewayIdBytes(o.gatewayId)) {
    for (const std::string& spec : o.gatewayMeters) {
      const auto colon = spec.find(':');
      TMeter m;
      m.sn = spec.substr(0, colon);
      m.way = colon == std::string::npos ? 0 : std::stoi(spec.substr(colon + 1));
      if (m.sn.size() != 12) throw std::invalid_argument("a meter serial has 12 characters: " + m.sn);
      fGatewayMeters.emplace(peer::AddressText(peer::AddressBytes(m.sn)), m);
    }
    if (!o.meter4g.empty()) {
      if (o.meter4g.size() != 12 || o.meter4g.rfind("98", 0) != 0) {
        throw std::invalid_argument("the 4G meter's serial has 12 hexadecimal digits and begins 98: " + o.meter4g);
      }
      f4gMeter.sn = o.meter4g;
    }
    const auto code = peer::ParseHex(o.errorCode);
    if (!code || code->size() != 1) throw std::invalid_argument("--error-code takes one byte in hexadecimal");
    fErrorCode = (*code)[0];
    fGateway.name = "gw";
    fGateway.port = o.gatewayPort;
    fDevice.name = "4g";
    fDevice.port = o.meter4g.empty() ? 0 : o.devicePort;
  }

  int Run() {
    const auto deadline = gStart + std::chrono::duration<double>(fOpt.maxSeconds);
    while (gStop == 0 && Clock::now() < deadline) {
      for (TLink* link : {&fGateway, &fDevice}) MaybeConnect(*link);
      std::vector<pollfd> fds;
      std::vector<TLink*> owners;
      for (TLink* link : {&fGateway, &fDevice}) {
        if (link->fd >= 0) {
          fds.push_back({link->fd, POLLIN, 0});
          owners.push_back(link);
        }
      }
      if (fds.empty()) {
        ::usleep(100 * 1000);
        continue;
      }
      const int ready = ::poll(fds.data(), fds.size(), 200);
      if (ready < 0 && errno != EINTR) {
        Say(std::string("poll failed: ") + std::strerror(errno));
        return 1;
      }
      for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Receive(*owners[i]);
      }
    }
    for (TLink* link : {&fGateway, &fDevice}) Close(*link, "peer ends");
    PrintSummary();
    return 0;
  }

 private:
  void MaybeConnect(TLink& link) {
    if (link.port == 0 || link.fd >= 0 || link.gaveUp || Clock::now() < link.nextTry) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(link.port));
    if (fd < 0 || ::inet_pton(AF_INET, fOpt.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      link.nextTry = Clock::now() + std::chrono::milliseconds(500);
      if (++link.failedTries >= fOpt.connectTries) {
        link.gaveUp = true;
        Say(link.name + " cannot connect to port " + std::to_string(link.port) + ": " + std::strerror(err) +
            "; giving up");
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link.fd = fd;
    link.failedTries = 0;
    link.stream.clear();
    ++link.counts.connects;
    // Each registration goes alone in its own write, as a device sends it right after connecting.
    if (&link == &fGateway) {
      const std::string text = "BR-" + fOpt.gatewaySerial + ";V1.0;4G;0;0;" + fOpt.gatewayId;
      Send(link, TBytes(text.begin(), text.end()));
      Say("gw connected to port " + std::to_string(link.port) + ", registered: " + text);
    } else {
      const auto report = peer::ParseHex(f4gMeter.sn).value_or(TBytes{});
      Send(link, report);
      Say("4g connected to port " + std::to_string(link.port) + ", registered: " + peer::HexText(report));
    }
  }

  void Close(TLink& link, const std::string& why) {
    if (link.fd < 0) return;
    ::close(link.fd);
    link.fd = -1;
    Say(link.name + " link closed: " + why);
  }

  void Send(TLink& link, const TBytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size() && link.fd >= 0) {
      const ssize_t n = ::send(link.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Close(link, std::string("send failed: ") + std::strerror(errno));
        Lost(link);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void Lost(TLink& link) {
    link.nextTry = Clock::now() + std::chrono::milliseconds(500);
    if (++link.reconnects > fOpt.reconnectLimit) {
      link.gaveUp = true;
      Say(link.name + " lost more than " + std::to_string(fOpt.reconnectLimit) + " times; giving up");
    }
  }

  void Receive(TLink& link) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(link.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      Close(link, n == 0 ? "closed by the service" : std::string("recv failed: ") + std::strerror(errno));
      Lost(link);
      return;
    }
    link.stream.insert(link.stream.end(), buf, buf + n);
    const bool gateway = &link == &fGateway;
    // Bounded by the bytes received: every message taken shortens the stream.
    while (link.fd >= 0) {
      std::optional<TMessage> m = gateway ? peer::TakeGatewayMessage(link.stream) : peer::TakeDeviceMessage(link.stream);
      if (!m) break;
      ++link.counts.messages;
      switch (m->kind) {
        case TMessage::TKind::GatewayHeartbeat:
        case TMessage::TKind::MeterHeartbeat:
          ++link.counts.heartbeats;
          Detail(link.name + " rx heartbeat " + peer::HexText(m->raw));
          break;
        case TMessage::TKind::Envelope:
          OnEnvelope(link, *m);
          break;
        case TMessage::TKind::Frame:
          OnDeviceFrame(link, *m);
          break;
        case TMessage::TKind::Malformed:
          ++link.counts.malformed;
          Say(link.name + " rx MALFORMED (" + m->problem + "): " + peer::HexText(m->raw));
          break;
      }
    }
  }

  void OnEnvelope(TLink& link, const TMessage& m) {
    std::string why;
    const auto request = peer::ReadFrame(m.frame, why);
    if (!request) {
      ++link.counts.malformed;
      Say("gw rx MALFORMED frame in envelope (" + why + "): " + peer::HexText(m.raw));
      return;
    }
    if (m.gatewayId != fGatewayId) {
      ++link.counts.idMismatch;
      Say("gw rx ID-MISMATCH: envelope for " + peer::HexText(m.gatewayId) + ", this gateway is " +
          peer::HexText(fGatewayId));
    }
    const std::string address = peer::AddressText(request->address);
    const std::string code = peer::CommandCode(request->di, request->control);
    if (address == "999999999999") {
      ++link.counts.broadcasts;
      if (!fOpt.answerBroadcasts) {
        Detail("gw rx " + code + " broadcast way=" + std::to_string(m.way) + " (not answered)");
        return;
      }
      Answer(link, *request, fBroadcastState, "broadcast", m.way);
      return;
    }
    const auto meter = fGatewayMeters.find(address);
    if (meter == fGatewayMeters.end()) {
      // A gateway reports a meter it cannot reach as a failed downlink.
      ++link.counts.unknownMeter;
      Send(link, peer::BuildGatewayEnvelope(fGatewayId, m.way, 0x01, m.frame));
      Say("gw rx " + code + " for UNKNOWN meter " + address + " -> downlink failure");
      return;
    }
    if (meter->second.way != m.way) {
      ++link.counts.wayMismatch;
      Say("gw rx WAY-MISMATCH: " + code + " for meter " + address + " on way " + std::to_string(m.way) +
          ", the meter is on way " + std::to_string(meter->second.way));
    }
    Answer(link, *request, meter->second.state, address, m.way);
  }

  void OnDeviceFrame(TLink& link, const TMessage& m) {
    std::string why;
    const auto request = peer::ReadFrame(m.frame, why);
    if (!request) {  // TakeDeviceMessage checked it already; kept for safety
      ++link.counts.malformed;
      Say("4g rx MALFORMED (" + why + "): " + peer::HexText(m.raw));
      return;
    }
    const std::string address = peer::AddressText(request->address);
    if (address != f4gMeter.sn) {
      // Not this meter's address: a meter does not answer a frame meant for another.
      ++link.counts.unknownMeter;
      Say("4g rx " + peer::CommandCode(request->di, request->control) + " for UNKNOWN meter " + address +
          " (not answered)");
      return;
    }
    Answer(link, *request, f4gMeter.state, address, std::nullopt);
  }

  void Answer(TLink& link, const peer::TFrameView& request, peer::TMeterState& state, const std::string& who,
              std::optional<std::uint8_t> way) {
    const peer::TReply reply = peer::AnswerRequest(request, state, fErrorCode, static_cast<std::int64_t>(std::time(nullptr)));
    ++fByCommand[reply.command];
    ++link.counts.replies;
    if (reply.error) ++link.counts.errorReplies;
    Send(link, way ? peer::BuildGatewayEnvelope(fGatewayId, *way, 0x00, reply.frame) : reply.frame);
    Detail(link.name + " rx " + reply.command + " meter=" + who + (way ? " way=" + std::to_string(*way) : "") + " -> " +
           (reply.error ? "error " + peer::HexText(std::array<std::uint8_t, 1>{fErrorCode}) : "reply") + " " +
           peer::HexText(reply.frame));
  }

  void PrintSummary() const {
    for (const TLink* link : {&fGateway, &fDevice}) {
      if (link->port == 0) continue;
      const TCounts& c = link->counts;
      std::printf(
          "summary %s: connects=%u messages=%u heartbeats=%u replies=%u error-replies=%u broadcasts=%u "
          "unknown-meter=%u way-mismatch=%u id-mismatch=%u malformed=%u\n",
          link->name.c_str(), c.connects, c.messages, c.heartbeats, c.replies, c.errorReplies, c.broadcasts,
          c.unknownMeter, c.wayMismatch, c.idMismatch, c.malformed);
    }
    std::string commands;
    for (const auto& [code, n] : fByCommand) commands += " " + code + "=" + std::to_string(n);
    std::printf("summary commands:%s\n", commands.c_str());
    auto meterLine = [](const std::string& sn, const peer::TMeterState& s) {
      std::printf("summary meter %s: readings=%u balance=%.2f relay=%s switches=%u\n", sn.c_str(), s.readings,
                  static_cast<double>(s.balanceHundredths) / 100.0, (s.stateWord & 1) != 0 ? "closed" : "open",
                  s.switchCount);
    };
    for (const auto& [address, m] : fGatewayMeters) meterLine(m.sn, m.state);
    if (!f4gMeter.sn.empty()) meterLine(f4gMeter.sn, f4gMeter.state);
    std::fflush(stdout);
  }

  TOptions fOpt;
  std::array<std::uint8_t, 3> fGatewayId;
  std::uint8_t fErrorCode = 1;
  std::map<std::string, TMeter> fGatewayMeters;  // by address text
  TMeter f4gMeter;
  peer::TMeterState fBroadcastState;
  std::map<std::string, unsigned> fByCommand;
  TLink fGateway, fDevice;
};

int AnswerOffline(const std::string& hex, bool envelope, const std::string& errorCodeText) {
  const auto bytes = peer::ParseHex(hex);
  const auto code = peer::ParseHex(errorCodeText);
  if (!bytes || !code || code->size() != 1) {
    std::cerr << "not hexadecimal\n";
    return 2;
  }
  peer::TMeterState state;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (!envelope) {
    std::string why;
    const auto request = peer::ReadFrame(*bytes, why);
    if (!request) {
      std::cerr << why << "\n";
      return 1;
    }
    std::cout << peer::HexText(peer::AnswerRequest(*request, state, (*code)[0], now).frame) << "\n";
    return 0;
  }
  TBytes stream = *bytes;
  const auto m = peer::TakeGatewayMessage(stream);
  std::string why = m ? m->problem : "not a whole envelope";
  const auto request = m && m->kind == TMessage::TKind::Envelope ? peer::ReadFrame(m->frame, why) : std::nullopt;
  if (!request) {
    std::cerr << why << "\n";
    return 1;
  }
  const auto reply = peer::AnswerRequest(*request, state, (*code)[0], now);
  std::cout << peer::HexText(peer::BuildGatewayEnvelope(m->gatewayId, m->way, 0x00, reply.frame)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"meter-sim: plays a gateway with its meters and a meter with its own 4G link against a Vantrel\n"
               "service on 127.0.0.1, answering every command frame (a test tool)."};
  TOptions o;
  std::string answer, answerEnvelope;
  app.add_option("--host", o.host, "The service's IPv4 address");
  app.add_option("--gateway-port", o.gatewayPort, "The service's gateway port (0: no gateway)");
  app.add_option("--device-port", o.devicePort, "The service's device port (0: no 4G meter)");
  app.add_option("--gateway-serial", o.gatewaySerial, "The gateway's serial number (registered as BR-SERIAL)");
  app.add_option("--gateway-id", o.gatewayId, "The gateway's ID (hexadecimal, its last six digits name it)");
  app.add_option("--gateway-meter", o.gatewayMeters,
                 "SN:WAY, a meter behind the gateway and the channel byte the service must address (repeatable)");
  app.add_option("--meter-4g", o.meter4g, "The serial number of the meter with its own 4G link (98..........)");
  app.add_option("--error-code", o.errorCode, "The error code (one hexadecimal byte) of error replies");
  app.add_flag("!--no-broadcast-reply", o.answerBroadcasts, "Do not answer clock broadcasts");
  app.add_option("--max-seconds", o.maxSeconds, "End after this many seconds at most");
  app.add_option("--connect-tries", o.connectTries, "Connection attempts in a row (0.5 s apart) before giving up");
  app.add_option("--reconnect-limit", o.reconnectLimit, "Lost connections after which a link gives up");
  app.add_flag("--quiet", gQuiet, "Only connections, anomalies and the summary; no line per message");
  app.add_option("--answer", answer, "Offline: print the reply to this device frame (hexadecimal) and exit");
  app.add_option("--answer-envelope", answerEnvelope, "Offline: print the reply envelope to this envelope and exit");
  CLI11_PARSE(app, argc, argv);

  if (!answer.empty()) return AnswerOffline(answer, false, o.errorCode);
  if (!answerEnvelope.empty()) return AnswerOffline(answerEnvelope, true, o.errorCode);

  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  try {
    TPeer peer(o);
    return peer.Run();
  } catch (const std::exception& e) {
    std::cerr << "meter-sim: " << e.what() << "\n";
    return 2;
  }
}
