// platform-sim: a stand-in for the cloud platform, for tests, demos and load.
//
//   platform-sim [--port N] [--control-port N] [--cert PEM --key PEM] [--tls-min V] [--tls-max V]
//                [--meters FILE] [--page-delay MS] [--demo-every SECONDS --prepose CODE]
//                [--load-rate R --load-seconds S --load-drain D --prepose CODE]
//
// The main port (0: any free one) serves the platform's WebSocket (any path) and its HTTP
// endpoints, over TLS when --cert and --key are given (V: 1.0, 1.1, 1.2 or 1.3):
//   WebSocket              records every text message; answers the announcement (10002) and the
//                          heartbeat (10003) with {"action":...,"code":200,"msg":"成功"}
//   POST /v1/hearter       answers the heartbeat reply set on the control port (default: code 200,
//                          the three run parameters, sysTime = now)
//   POST /v1/doMeterReadingRecord   records the body, answers {"code":200}
//   POST /v1/queryPreposeRoom       answers a page (page, limit of the request) of the meter list
// The control port (plain HTTP on 127.0.0.1 only) drives it:
//   GET  /state            {"ws":[texts received],"http":[{"path":..,"body":..}],"connections":n}
//   POST /send             sends the body as a text frame to the WebSocket client whose announcement
//                          named the body's preposeCode, or to every client when none did; {"sent":n}
//   POST /send-filled      body {"fill":"x","count":N[,"template":T,"times":K]}: a text of N copies of
//                          the character to every client; with T, T with "@FILL@" replaced by them
//                          and "@N@" by the text's number, K texts one after the other
//   POST /drop             closes every WebSocket connection (a clean close)
//   POST /cut              cuts every WebSocket connection: ends its sending side at once and reads
//                          on until the service closes, so no text the service wrote is lost
//   POST /fail             body {"path":P,"skip":S,"count":N,"reply":TEXT}: after S more requests to P
//                          answered normally, the next N get TEXT (default {"code":"500"})
//   POST /meters           body: the JSON array of meter records the list serves
//   POST /pages            body {"claim":C,"repeat":R}: the page count each device-list reply claims
//                          (C "list": the list's own, the default; "one-more": the page asked for
//                          plus one; "rising": ten times that page; a number: that count), and
//                          whether a page past the list's end serves it again from its start (R
//                          true) or is empty (false, the default): a platform whose paging never ends
//   POST /page-delay       body {"ms":N}: every device-list page is answered N ms after its request
//                          came (0, the default: at once), a platform slow to answer; the other
//                          connections are served meanwhile
//   POST /heartbeat        body: the JSON object the heartbeat answers
//   POST /reset            forgets what was received
//   POST /load             load mode only: body {"rate":R,"seconds":S,"drain":D,"order":O,"count":N}
//                          (each optional, default the options; O "list": the meters in the list's
//                          order, else spread over the list; N: at most N commands, 0 no bound)
//                          starts one load run (Load.h)
//   GET  /load-result      {"running":bool,"result":the last run's line}
// --meters FILE serves the JSON array of meter records in FILE from the start (as POST /meters).
// --page-delay MS answers every device-list page MS milliseconds late from the start (as POST /page-delay).
// --demo-every S is the demonstration mode (Demo.h): every S seconds the next command of a round
// goes to the next meter of the list, and a summary line is printed every 5 s; nothing is recorded
// and the heartbeat carries no platform time, so the service never sets the clock.
// --load-rate R is the load mode (Load.h): runs asked for by POST /load send R commands a second for
// S seconds and print one line with the round trips; as in the demonstration nothing is recorded.
// On start it prints "platform-sim listening on PORT control CONTROL_PORT" and runs until killed.
#include <CLI/CLI.hpp>

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iostream>
#include <optional>

#include "tools/platform-sim/Demo.h"
#include "tools/platform-sim/Load.h"
#include "tools/platform-sim/Serving.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using platformsim::TState;

awaitable<void> Accept(TState& st, tcp::acceptor& acceptor, ssl::context* tls, bool control) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    auto executor = socket.get_executor();
    if (tls == nullptr) {
      asio::co_spawn(executor, platformsim::ServePlain(st, std::move(socket), control), asio::detached);
    } else {
      asio::co_spawn(executor, platformsim::ServeTls(st, std::move(socket), *tls), asio::detached);
    }
  }
}

int TlsVersion(const std::string& v) {
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  throw std::invalid_argument("TLS version must be 1.0, 1.1, 1.2 or 1.3: " + v);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"platform-sim: a stand-in for the cloud platform, for tests and demos. It serves the platform's\n"
               "WebSocket and HTTP(S) endpoints to a Vantrel service, records what it receives, and is driven\n"
               "through a control port on 127.0.0.1 (see the README)."};
  std::uint16_t port = 0, controlPort = 0;
  std::string cert, key, tlsMin = "1.2", tlsMax = "1.3", bind = "127.0.0.1";
  app.add_option("--port", port, "Main port (WebSocket and HTTP); 0: any free port");
  app.add_option("--control-port", controlPort, "Control port on 127.0.0.1; 0: any free port");
  app.add_option("--bind", bind, "Address of the main port (default 127.0.0.1)");
  app.add_option("--cert", cert, "Server certificate chain (PEM): serve TLS");
  app.add_option("--key", key, "Server private key (PEM)");
  app.add_option("--tls-min", tlsMin, "Lowest TLS version offered (1.0 .. 1.3)");
  app.add_option("--tls-max", tlsMax, "Highest TLS version offered (1.0 .. 1.3)");
  std::string metersFile, prepose = "DEMO";
  double demoEvery = 0;
  app.add_option("--meters", metersFile, "Serve the meter records of this JSON file (as POST /meters)");
  std::int64_t pageDelayMs = 0;
  app.add_option("--page-delay", pageDelayMs, "Answer each device-list page MS milliseconds late (as POST /page-delay)")
      ->check(CLI::Range(std::int64_t{0}, platformsim::kMaxPageDelayMs));
  app.add_option("--demo-every", demoEvery, "Demonstration: a command every SECONDS and a summary every 5 s")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--prepose", prepose, "The service's prepose code, for the demonstration's commands");
  double loadRate = 0, loadSeconds = 60, loadDrain = 10;
  app.add_option("--load-rate", loadRate, "Load mode: commands a second of a run started by POST /load")
      ->check(CLI::Range(0.0, 100000.0));
  app.add_option("--load-seconds", loadSeconds, "Load mode: seconds a run sends")->check(CLI::Range(0.1, 86400.0));
  app.add_option("--load-drain", loadDrain, "Load mode: seconds a run waits for the last replies")
      ->check(CLI::Range(0.0, 600.0));
  CLI11_PARSE(app, argc, argv);

  try {
    asio::io_context io;
    TState state;
    state.pageDelay = std::chrono::milliseconds(pageDelayMs);
    if (!metersFile.empty()) {
      std::ifstream in(metersFile);
      state.meters = platformsim::json::parse(in, nullptr, false);
      if (!state.meters.is_array()) throw std::invalid_argument("--meters: not a JSON array: " + metersFile);
    }
    if (demoEvery > 0) {
      state.record = false;
      state.heartbeat = platformsim::json{{"code", 200}, {"msg", "成功"}};
      const auto every = std::chrono::milliseconds(static_cast<std::int64_t>(demoEvery * 1000));
      asio::co_spawn(io, platformsim::RunDemo(state, every, prepose), asio::detached);
    }
    if (loadRate > 0) {
      state.record = false;
      state.heartbeat = platformsim::json{{"code", 200}, {"msg", "成功"}};
      state.load.enabled = true;
      state.load.rate = loadRate;
      state.load.seconds = loadSeconds;
      state.load.drain = loadDrain;
      asio::co_spawn(io, platformsim::RunLoad(state, prepose), asio::detached);
    }
    std::optional<ssl::context> tls;
    if (!cert.empty()) {
      tls.emplace(ssl::context::tls_server);
      const int lowest = TlsVersion(tlsMin), highest = TlsVersion(tlsMax);
      // Old protocols need the lowest security level in OpenSSL 3.
      if (lowest < TLS1_2_VERSION) SSL_CTX_set_security_level(tls->native_handle(), 0);
      SSL_CTX_set_min_proto_version(tls->native_handle(), lowest);
      SSL_CTX_set_max_proto_version(tls->native_handle(), highest);
      tls->use_certificate_chain_file(cert);
      tls->use_private_key_file(key, ssl::context::pem);
    }
    tcp::acceptor main(io, tcp::endpoint(asio::ip::make_address(bind), port));
    tcp::acceptor control(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), controlPort));
    asio::co_spawn(io, Accept(state, main, tls ? &*tls : nullptr, false), asio::detached);
    asio::co_spawn(io, Accept(state, control, nullptr, true), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
    std::cout << "platform-sim listening on " << main.local_endpoint().port() << " control "
              << control.local_endpoint().port() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "platform-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
