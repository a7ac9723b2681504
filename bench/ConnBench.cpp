// Load test of the TCP service with many idle connections, the clients in other processes (one
// process may hold at most 20,000 open files here). Measures, for the real TCommService (with a
// ring per connection, as the service keeps) and for a bare Asio server that only waits to read:
// user-space memory per idle connection (resident set growth / connections) and the time to accept
// them all; for the real service also RelayMessage calls per second with every connection open.
//
//   conn_bench [CONNECTIONS...]          default: 10000 19000
//   conn_bench bare|service COUNT        (internal: one measurement, in a fresh process)
//   conn_bench client PORT COUNT         (internal: one client process)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/core/os/SystemInfo.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPerClientProcess = 4800;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One client process: opens COUNT connections, says "ready", holds them until its stdin closes.
int RunClient(std::uint16_t port, int count) {
  vantrel::os::RaiseOpenFileLimit();
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 50; ++attempt) {
      s.connect(server, ec);
      if (!ec) break;
      s.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ec) {
      std::fprintf(stderr, "client: connect %d failed: %s\n", i, ec.message().c_str());
      return 1;
    }
    sockets.push_back(std::move(s));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

struct TClients {
  std::vector<pid_t> pids;
  std::vector<int> stdinPipes;
  std::vector<FILE*> outputs;
};

TClients SpawnClients(const char* self, std::uint16_t port, int total) {
  TClients clients;
  for (int left = total; left > 0; left -= kPerClientProcess) {
    const int count = std::min(left, kPerClientProcess);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string portText = std::to_string(port), countText = std::to_string(count);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("client"), const_cast<char*>(portText.c_str()),
                    const_cast<char*>(countText.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    clients.pids.push_back(pid);
    clients.stdinPipes.push_back(in[1]);
    clients.outputs.push_back(fdopen(out[0], "r"));
  }
  return clients;
}

void WaitReady(TClients& clients) {
  char line[64];
  for (FILE* f : clients.outputs) {
    if (std::fgets(line, sizeof line, f) == nullptr || std::strncmp(line, "ready", 5) != 0) {
      std::fprintf(stderr, "a client process failed\n");
      std::exit(1);
    }
  }
}

void StopClients(TClients& clients) {
  for (int fd : clients.stdinPipes) close(fd);
  for (pid_t pid : clients.pids) waitpid(pid, nullptr, 0);
  for (FILE* f : clients.outputs) std::fclose(f);
}

double RssKiB() { return static_cast<double>(vantrel::os::ResidentSetSize()) / 1024.0; }

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// The real service with the service's ring bookkeeping.
void MeasureService(const char* self, int total) {
  vantrel::TMemoryRings rings{vantrel::SystemClock()};
  // Every client is on 127.0.0.1 and none registers: the per-address cap and the registration
  // time-out would close what is measured here.
  vantrel::TConnLimits limits;
  limits.addressMaxConnections = SIZE_MAX;
  limits.registerTimeOut = std::chrono::hours(24);
  vantrel::TCommService service(0, vantrel::SystemClock(), {}, 0, limits);
  service.RegSocketProc(
      [&](vantrel::TCommService&, vantrel::TConnection& c, const std::uint8_t* d, std::int32_t n) {
        rings.WriteEx(c.LinkHandle(), d, n);
      },
      [&](vantrel::TCommService&, vantrel::TConnection& c) { rings.add(c.LinkHandle()); },
      [&](vantrel::TCommService&, vantrel::TConnection& c) { rings.del(c.LinkHandle()); });
  service.Start();
  const std::uint16_t port = service.BoundPort();
  Settle();
  const double before = RssKiB();
  const auto t0 = Clock::now();
  TClients clients = SpawnClients(self, port, total);
  while (service.ConnectionCount() < static_cast<std::size_t>(total)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (Seconds(Clock::now() - t0) > 120) {
      std::fprintf(stderr, "only %zu of %d connections after 120 s\n", service.ConnectionCount(), total);
      std::exit(1);
    }
  }
  const double acceptSeconds = Seconds(Clock::now() - t0);
  WaitReady(clients);
  Settle();
  const double after = RssKiB();

  // Sends by link handle to every connection in turn, for about two seconds.
  const vantrel::TBytes frame = {0x68, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68, 0x11, 0x01, 0x03, 0x01, 0x77, 0x16};
  std::uint64_t calls = 0, ok = 0;
  const auto r0 = Clock::now();
  // Handles were issued in sequence from 1 in this process.
  const vantrel::TLinkHandle first = 1, last = static_cast<vantrel::TLinkHandle>(total);
  while (Seconds(Clock::now() - r0) < 2.0) {
    for (vantrel::TLinkHandle h = first; h <= last && calls < 2'000'000; ++h, ++calls) {
      ok += service.RelayMessage(h, frame) ? 1 : 0;
    }
    if (calls >= 2'000'000) break;
  }
  const double relaySeconds = Seconds(Clock::now() - r0);
  std::printf("| TCommService + ring | %d | %.0f | %.2f | %.0f | %.0f%% |\n", total, (after - before) * 1024.0 / total,
              acceptSeconds, static_cast<double>(calls) / relaySeconds, 100.0 * static_cast<double>(ok) / static_cast<double>(calls));
  std::fflush(stdout);
  StopClients(clients);
  service.Stop();
}

// The baseline: Asio with one strand per connection that only waits for bytes to read.
void MeasureBare(const char* self, int total) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), 0));
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  sockets.reserve(static_cast<std::size_t>(total));
  std::function<void()> accept = [&] {
    acceptor.async_accept(asio::make_strand(io), [&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      socket->async_wait(tcp::socket::wait_read, [socket](boost::system::error_code) {});
      sockets.push_back(socket);
      accept();
    });
  };
  accept();
  std::thread runner([&] { io.run(); });
  Settle();
  const double before = RssKiB();
  const auto t0 = Clock::now();
  TClients clients = SpawnClients(self, acceptor.local_endpoint().port(), total);
  WaitReady(clients);
  while (true) {
    std::size_t n = 0;
    asio::post(io, [&] { n = sockets.size(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (n >= static_cast<std::size_t>(total)) break;
  }
  const double acceptSeconds = Seconds(Clock::now() - t0);
  Settle();
  const double after = RssKiB();
  std::printf("| bare Asio (wait to read) | %d | %.0f | %.2f | - | - |\n", total,
              (after - before) * 1024.0 / total, acceptSeconds);
  std::fflush(stdout);
  StopClients(clients);
  io.stop();
  runner.join();
}

// Runs one measurement in a fresh process, so that no run inherits another's heap or handles.
void RunMeasurement(const char* self, const char* kind, int total) {
  const std::string count = std::to_string(total);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(kind), const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s %d failed\n", kind, total);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "client") return RunClient(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
  const std::uint64_t limit = vantrel::os::RaiseOpenFileLimit();
  if (argc == 3 && mode == "bare") return MeasureBare(argv[0], std::stoi(argv[2])), 0;
  if (argc == 3 && mode == "service") return MeasureService(argv[0], std::stoi(argv[2])), 0;
  std::printf("open-file limit %llu\n", static_cast<unsigned long long>(limit));
  std::vector<int> totals;
  for (int i = 1; i < argc; ++i) totals.push_back(std::stoi(argv[i]));
  if (totals.empty()) totals = {10000, 19000};
  std::printf("| server | connections | bytes per connection | seconds to accept all | RelayMessage calls/s | found |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (const int total : totals) {
    RunMeasurement(argv[0], "bare", total);
    RunMeasurement(argv[0], "service", total);
  }
  return 0;
}
