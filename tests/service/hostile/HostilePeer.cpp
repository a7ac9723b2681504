// hostile-peer: a peer that floods one of the service's ports with junk, for the hostile-peer test on
// 127.0.0.1. It writes MEGABYTES of bytes that start no message (no FFH, 68H, 98H or 'B'), with
// --frames well-formed meter replies (a clock reply, 0311) spread evenly among them, says
// "sent BYTES FRAMES" on standard output, keeps the connection open until its standard input
// closes (--hold), then closes it. Every write has a 30 s limit, so a service that stops reading
// ends the peer with an error instead of hanging it.
//
//   hostile-peer --port PORT --megabytes N [--frames N] [--hold]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/meter-sim/MeterProtocol.h"

namespace {

using peer::TBytes;

int Fail(const std::string& what) {
  std::fprintf(stderr, "hostile-peer: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A meter's clock reply, as a 4G meter would send it.
TBytes ClockReply() {
  const std::array<std::uint8_t, 6> address = peer::AddressBytes("981234567890");
  peer::TFrameView request;
  request.address = address;
  request.control = 0x11;
  request.di = 0x03;
  peer::TMeterState meter;
  return peer::AnswerRequest(request, meter, 0, static_cast<std::int64_t>(std::time(nullptr))).frame;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"hostile-peer: floods a port of the service with junk (and a few meter replies)"};
  int port = 0, megabytes = 0, frames = 0;
  bool hold = false;
  app.add_option("--port", port, "Port on 127.0.0.1")->check(CLI::Range(1, 65535));
  app.add_option("--megabytes", megabytes, "MiB to send")->check(CLI::Range(0, 4096));
  app.add_option("--frames", frames, "Meter replies spread among the junk")->check(CLI::Range(0, 1000000));
  app.add_flag("--hold", hold, "Keep the connection open until standard input closes");
  CLI11_PARSE(app, argc, argv);
  if (port == 0) return std::fprintf(stderr, "hostile-peer: --port is required\n"), 2;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket");
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in at = Loopback(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return Fail("connect");

  const TBytes frame = ClockReply();
  const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
  const std::uint64_t every = frames > 0 ? total / static_cast<std::uint64_t>(frames) : total + 1;
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::uint32_t seed = 12345;
  std::uint64_t sent = 0, junkSinceFrame = 0;
  int framesSent = 0;
  while (sent < total) {
    std::size_t used = 0;
    while (used < chunk.size() && sent + used < total) {
      if (junkSinceFrame >= every && framesSent < frames && used + frame.size() <= chunk.size()) {
        std::memcpy(chunk.data() + used, frame.data(), frame.size());
        used += frame.size();
        ++framesSent;
        junkSinceFrame = 0;
        continue;
      }
      seed = seed * 1103515245u + 12345u;
      const auto b = static_cast<std::uint8_t>(seed >> 16);
      chunk[used++] = b == 0xFF || b == 0x68 || b == 0x98 || b == 'B' ? std::uint8_t{0x11} : b;
      ++junkSinceFrame;
    }
    if (!SendAll(fd, chunk.data(), used)) return Fail("send");
    sent += used;
  }
  // Any replies not yet placed (rounding) go last.
  for (; framesSent < frames; ++framesSent) {
    if (!SendAll(fd, frame.data(), frame.size())) return Fail("send");
  }
  std::printf("sent %llu %d\n", static_cast<unsigned long long>(sent), framesSent);
  std::fflush(stdout);
  if (hold) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
