// platform-sim: a stand-in for the cloud platform, for tests, demos and load.
//
//   platform-sim [--port N] [--control-port N] [--cert PEM --key PEM] [--tls-min V] [--tls-max V]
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
//   POST /send             sends the body as a text frame to every WebSocket client; {"sent":n}
//   POST /drop             closes every WebSocket connection (a clean close)
//   POST /fail             body {"path":P,"skip":S,"count":N,"reply":TEXT}: after S more requests to P
//                          answered normally, the next N get TEXT (default {"code":"500"})
//   POST /meters           body: the JSON array of meter records the list serves
//   POST /heartbeat        body: the JSON object the heartbeat answers
//   POST /reset            forgets what was received
// On start it prints "platform-sim listening on PORT control CONTROL_PORT" and runs until killed.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <ctime>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using json = nlohmann::ordered_json;

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// What the platform has seen and what it is told to do; touched on the one thread only.
struct TState {
  json wsReceived = json::array();
  json httpReceived = json::array();
  json meters = json::array();
  std::optional<json> heartbeat;
  struct TFailure {
    int skip = 0;  // requests answered normally first
    int count = 0;
    std::string reply;
  };
  std::map<std::string, TFailure> failures;
  // Open WebSocket connections: send a text, or close.
  struct TClient {
    std::function<void(std::string)> send;
    std::function<void()> close;
  };
  std::list<TClient> clients;
};

std::string HandlePlatform(TState& st, const std::string& path, const std::string& body) {
  st.httpReceived.push_back({{"path", path}, {"body", body}});
  if (auto f = st.failures.find(path); f != st.failures.end() && f->second.count > 0) {
    if (f->second.skip > 0) {
      --f->second.skip;
    } else {
      --f->second.count;
      return f->second.reply;
    }
  }
  if (path == "/v1/hearter") {
    if (st.heartbeat) return st.heartbeat->dump();
    return json{{"code", 200},     {"msg", "成功"},      {"intermeterreadval", 60}, {"updateeletime", 180},
                {"jumpcleartime", 180}, {"data", {{"sysTime", Now()}}}}
        .dump();
  }
  if (path == "/v1/doMeterReadingRecord") return R"({"code":200,"msg":"成功"})";
  if (path == "/v1/queryPreposeRoom") {
    const json request = json::parse(body, nullptr, false);
    const auto page = request.is_object() ? request.value("page", 1) : 1;
    const auto limit = std::max(1, request.is_object() ? request.value("limit", 200) : 200);
    const auto total = static_cast<int>(st.meters.size());
    json records = json::array();
    for (int i = (page - 1) * limit; i >= 0 && i < total && i < page * limit; ++i) records.push_back(st.meters[i]);
    const int pages = (total + limit - 1) / limit;
    return json{{"code", 200}, {"msg", "成功"}, {"data", {{"records", records}, {"pages", pages}, {"total", total}}}}
        .dump();
  }
  return R"({"code":404,"msg":"no such path"})";
}

std::string HandleControl(TState& st, const std::string& path, const std::string& body) {
  if (path == "/state") {
    return json{{"ws", st.wsReceived}, {"http", st.httpReceived}, {"connections", st.clients.size()}}.dump();
  }
  if (path == "/send") {
    for (auto& c : st.clients) c.send(body);
    return json{{"sent", st.clients.size()}}.dump();
  }
  if (path == "/drop") {
    const auto n = st.clients.size();
    for (auto& c : st.clients) c.close();
    return json{{"dropped", n}}.dump();
  }
  if (path == "/fail") {
    const json f = json::parse(body, nullptr, false);
    if (!f.is_object()) return R"({"error":"body must be an object"})";
    st.failures[f.value("path", "")] = {f.value("skip", 0), f.value("count", 1),
                                        f.value("reply", std::string(R"({"code":"500"})"))};
    return R"({"ok":true})";
  }
  if (path == "/meters") {
    const json m = json::parse(body, nullptr, false);
    if (!m.is_array()) return R"({"error":"body must be an array"})";
    st.meters = m;
    return R"({"ok":true})";
  }
  if (path == "/heartbeat") {
    const json h = json::parse(body, nullptr, false);
    if (h.is_discarded()) return R"({"error":"body must be JSON"})";
    st.heartbeat = h;
    return R"({"ok":true})";
  }
  if (path == "/reset") {
    st.wsReceived = json::array();
    st.httpReceived = json::array();
    st.failures.clear();
    return R"({"ok":true})";
  }
  return R"({"error":"no such control"})";
}

template <typename TStream>
awaitable<void> ServeWebSocket(TState& st, TStream stream, http::request<http::string_body> request) {
  auto ws = std::make_shared<websocket::stream<TStream>>(std::move(stream));
  co_await ws->async_accept(request, use_awaitable);
  auto self = st.clients.insert(st.clients.end(), TState::TClient{});
  auto writing = std::make_shared<std::list<std::string>>();
  auto send = [ws, writing](std::string text) {
    writing->push_back(std::move(text));
    if (writing->size() > 1) return;  // the running writer takes it
    asio::co_spawn(
        ws->get_executor(),
        [ws, writing]() -> awaitable<void> {
          while (!writing->empty()) {
            boost::system::error_code ec;
            ws->text(true);
            co_await ws->async_write(asio::buffer(writing->front()), asio::redirect_error(use_awaitable, ec));
            writing->pop_front();
            if (ec) writing->clear();
          }
        },
        asio::detached);
  };
  self->send = send;
  self->close = [ws] { ws->async_close(websocket::close_code::normal, [ws](boost::system::error_code) {}); };
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    st.wsReceived.push_back(text);
    const json message = json::parse(text, nullptr, false);
    if (message.is_object()) {
      const std::string action = message.value("action", "");
      if (action == "10002" || action == "10003") send(json{{"action", action}, {"code", 200}, {"msg", "成功"}}.dump());
    }
  }
  st.clients.erase(self);
}

template <typename TStream>
awaitable<void> ServeHttp(TState& st, TStream stream, bool control) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (!control && websocket::is_upgrade(request)) {
      co_await ServeWebSocket(st, std::move(stream), std::move(request));
      co_return;
    }
    const std::string path(request.target());
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = control ? HandleControl(st, path, request.body())
                              : HandlePlatform(st, path, request.body());
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

awaitable<void> Accept(TState& st, tcp::acceptor& acceptor, ssl::context* tls, bool control) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    auto executor = socket.get_executor();
    if (tls == nullptr) {
      asio::co_spawn(executor, ServeHttp(st, beast::tcp_stream(std::move(socket)), control), asio::detached);
      continue;
    }
    asio::co_spawn(
        executor,
        [&st, tls, socket = std::move(socket)]() mutable -> awaitable<void> {
          beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
          boost::system::error_code ec;
          co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;  // a client that refuses the server (unknown CA, old protocol)
          co_await ServeHttp(st, std::move(stream), false);
        },
        asio::detached);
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
  CLI::App app{"platform-sim: a stand-in for the cloud platform (WebSocket and HTTP(S))"};
  std::uint16_t port = 0, controlPort = 0;
  std::string cert, key, tlsMin = "1.2", tlsMax = "1.3", bind = "127.0.0.1";
  app.add_option("--port", port, "Main port (WebSocket and HTTP); 0: any free port");
  app.add_option("--control-port", controlPort, "Control port on 127.0.0.1; 0: any free port");
  app.add_option("--bind", bind, "Address of the main port (default 127.0.0.1)");
  app.add_option("--cert", cert, "Server certificate chain (PEM): serve TLS");
  app.add_option("--key", key, "Server private key (PEM)");
  app.add_option("--tls-min", tlsMin, "Lowest TLS version offered (1.0 .. 1.3)");
  app.add_option("--tls-max", tlsMax, "Highest TLS version offered (1.0 .. 1.3)");
  CLI11_PARSE(app, argc, argv);

  try {
    asio::io_context io;
    TState state;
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
