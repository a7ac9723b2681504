// The machine's own limit for polling links on loopback, to set beside the service's figures: a
// bare Asio server on one thread polls N client links (writes an 11-byte frame to a link, reads its
// 31-byte answer), and a client process with N links answers each frame. Server and client are two
// processes (one process may hold at most 20,000 open files here), each on one thread; each reports
// the frames it handled and its own CPU time (getrusage) over the measured window.
//
//   bare_links [--links N] [--seconds S] [--polls-per-second R]
//
// R = 0 (default): every link is polled again as soon as its answer is in (one poll in flight per
// link, as fast as the two processes go). R > 0: R polls a second in all, link after link, so the
// CPU per frame can be compared with a service polling at that rate. Prints one line per side:
//   bare_links server links N seconds S polls P polls/s X frames F cpu_s C us_per_frame U
//   bare_links client ...
// A frame is one message in one direction (a poll is two frames).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/core/os/SystemInfo.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestSize = 11;  // a gateway heartbeat's size
constexpr std::size_t kAnswerSize = 31;   // a short reply envelope's size
constexpr auto kTick = std::chrono::milliseconds(5);

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void PrintSide(const char* side, int links, double seconds, std::uint64_t polls, std::uint64_t frames, double cpu) {
  std::printf("bare_links %s links %d seconds %.1f polls %llu polls/s %.0f frames %llu cpu_s %.2f us_per_frame %.2f\n",
              side, links, seconds, static_cast<unsigned long long>(polls), static_cast<double>(polls) / seconds,
              static_cast<unsigned long long>(frames), cpu, frames > 0 ? cpu * 1e6 / static_cast<double>(frames) : 0.0);
  std::fflush(stdout);
}

// ---- the client process: N links that answer every frame with an answer

struct TAnswering {
  tcp::socket socket;
  std::array<char, kRequestSize> in{};
  std::array<char, kAnswerSize> out{};
  explicit TAnswering(asio::io_context& io) : socket(io) {}
};

struct TClientRun {
  std::uint64_t frames = 0;
  std::size_t open = 0;
};

void AnswerNext(const std::shared_ptr<TAnswering>& a, TClientRun& run) {
  asio::async_read(a->socket, asio::buffer(a->in), [a, &run](boost::system::error_code ec, std::size_t) {
    if (ec) {
      --run.open;  // the server closed the link: the run is over for it
      return;
    }
    ++run.frames;
    asio::async_write(a->socket, asio::buffer(a->out), [a, &run](boost::system::error_code wec, std::size_t) {
      if (wec) {
        --run.open;
        return;
      }
      ++run.frames;
      AnswerNext(a, run);
    });
  });
}

int RunClient(std::uint16_t port, int links, int readyFd) {
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::shared_ptr<TAnswering>> all;
  TClientRun run;
  for (int i = 0; i < links; ++i) {
    auto a = std::make_shared<TAnswering>(io);
    boost::system::error_code ec;
    a->socket.connect(server, ec);
    if (ec) {
      std::fprintf(stderr, "bare_links client: connect %d: %s\n", i, ec.message().c_str());
      return 1;
    }
    a->socket.set_option(tcp::no_delay(true));
    ++run.open;
    AnswerNext(a, run);
    all.push_back(std::move(a));
  }
  const char ready = 'r';
  if (write(readyFd, &ready, 1) != 1) return 1;
  close(readyFd);
  // Measured from the first frame to the moment the server has closed every link.
  double cpuStart = CpuSeconds();
  Clock::time_point start = Clock::now();
  bool started = false;
  std::uint64_t framesStart = 0;
  asio::steady_timer watch(io);
  std::function<void()> look = [&] {
    if (!started && run.frames > 0) {
      started = true;
      start = Clock::now();
      cpuStart = CpuSeconds();
      framesStart = run.frames;
    }
    if (run.open == 0) return;
    watch.expires_after(std::chrono::milliseconds(2));
    watch.async_wait([&](boost::system::error_code ec) {
      if (!ec) look();
    });
  };
  look();
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  PrintSide("client", links, seconds, (run.frames - framesStart) / 2, run.frames - framesStart, CpuSeconds() - cpuStart);
  return 0;
}

// ---- the server: polls the links

struct TPolled {
  tcp::socket socket;
  std::array<char, kRequestSize> out{};
  std::array<char, kAnswerSize> in{};
  bool busy = false;
  explicit TPolled(tcp::socket s) : socket(std::move(s)) {}
};

struct TServer {
  std::vector<std::unique_ptr<TPolled>> links;
  std::uint64_t polls = 0;
  bool stopping = false;
  bool loop = false;  // poll again at once (rate 0)

  void Poll(TPolled& l) {
    l.busy = true;
    asio::async_write(l.socket, asio::buffer(l.out), [this, &l](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      asio::async_read(l.socket, asio::buffer(l.in), [this, &l](boost::system::error_code rec, std::size_t) {
        if (rec) return;
        ++polls;
        l.busy = false;
        if (loop && !stopping) Poll(l);
      });
    });
  }
};

int RunServer(int links, double seconds, double rate) {
  vantrel::os::RaiseOpenFileLimit();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  const std::uint16_t port = acceptor.local_endpoint().port();
  int readyPipe[2];
  if (pipe(readyPipe) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(readyPipe[0]);
    acceptor.close();
    std::_Exit(RunClient(port, links, readyPipe[1]));
  }
  close(readyPipe[1]);
  TServer server;
  server.loop = rate <= 0;
  for (int i = 0; i < links; ++i) {
    auto l = std::make_unique<TPolled>(acceptor.accept());
    l->socket.set_option(tcp::no_delay(true));
    server.links.push_back(std::move(l));
  }
  char ready = 0;
  if (read(readyPipe[0], &ready, 1) != 1) return 1;
  close(readyPipe[0]);

  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  asio::steady_timer tick(io);
  std::uint64_t due = 0, skipped = 0;
  std::size_t next = 0;
  std::function<void()> onTick = [&] {
    const auto now = Clock::now();
    if (now >= end) {
      server.stopping = true;
      return;
    }
    if (!server.loop) {
      const auto dueNow = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate);
      for (; due < dueNow; ++due) {
        TPolled& l = *server.links[next++ % server.links.size()];
        if (l.busy) {
          ++skipped;
          continue;
        }
        server.Poll(l);
      }
    }
    tick.expires_after(kTick);
    tick.async_wait([&](boost::system::error_code ec) {
      if (!ec) onTick();
    });
  };
  if (server.loop) {
    for (auto& l : server.links) server.Poll(*l);
  }
  onTick();
  while (!server.stopping && io.run_one() > 0) {
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const std::uint64_t polls = server.polls;
  for (auto& l : server.links) l->socket.close();
  io.poll();
  PrintSide("server", links, took, polls, polls * 2, cpu);
  if (skipped > 0) std::printf("bare_links server: %llu polls skipped (link still busy)\n", static_cast<unsigned long long>(skipped));
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int links = 10000;
  double seconds = 10, rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--links") {
      links = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--polls-per-second") {
      rate = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bare_links [--links N] [--seconds S] [--polls-per-second R]\n");
      return 2;
    }
  }
  if (links < 1 || links > 19000 || seconds <= 0 || seconds > 3600 || rate < 0) {
    std::fprintf(stderr, "bare_links: links 1..19000, seconds 0..3600, rate >= 0\n");
    return 2;
  }
  try {
    return RunServer(links, seconds, rate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_links: %s\n", e.what());
    return 1;
  }
}
