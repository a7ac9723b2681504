// The choice of test ports (TestPorts.h) on Linux: the kernel's range from /proc/sys, the sockets in
// use from /proc/net/tcp and tcp6, and a bind of each candidate.
#include "tests/support/TestPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantrel::test {

namespace {

constexpr TPortRange kLinuxDefault{32768, 60999};
constexpr int kRoom = 1000;  // ports a range must hold to be chosen from

// True when `address` can be bound now; a family this machine lacks counts as bindable.
bool Bindable(const sockaddr* address, socklen_t length, int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT;
  if (family == AF_INET6) {
    const int both = 0;  // the IPv4 addresses too, as a dual-stack listener takes them
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
  }
  const bool bound = ::bind(fd, address, length) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

TPortRange EphemeralPortRange(const std::filesystem::path& file) {
  std::ifstream in(file);
  long low = 0, high = 0;
  if (!(in >> low >> high) || low < 1 || low > high || high > 65535) return kLinuxDefault;
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

TPortRange TestPortRange(TPortRange ephemeral) {
  const int low = ephemeral.low, high = ephemeral.high;
  const int below = low - 1024, above = 65535 - high;
  if (low - 20000 >= kRoom) return {20000, static_cast<std::uint16_t>(low - 1)};
  if (below >= above && below >= kRoom) return {1024, static_cast<std::uint16_t>(low - 1)};
  if (above >= kRoom) return {static_cast<std::uint16_t>(high + 1), 65535};
  return {1024, 65535};
}

std::set<std::uint16_t> PortsInUse() {
  std::set<std::uint16_t> used;
  for (const char* list : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(list);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address ...": the local address ends in ":PORT" in hexadecimal.
      std::istringstream fields(line);
      std::string slot, local;
      if (!(fields >> slot >> local)) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      try {
        used.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
      } catch (const std::exception&) {
      }
    }
  }
  return used;
}

bool PortIsFree(std::uint16_t port) {
  if (PortsInUse().count(port) > 0) return false;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  return Bindable(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET) &&
         Bindable(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6);
}

std::vector<std::uint16_t> FreeTestPorts(std::size_t count, std::optional<TPortRange> range) {
  const TPortRange from = range ? *range : TestPortRange(EphemeralPortRange());
  std::set<std::uint16_t> taken = PortsInUse();
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> draw(from.low, from.high);
  std::vector<std::uint16_t> chosen;
  for (int attempt = 0; attempt < 1000 && chosen.size() < count; ++attempt) {
    const auto port = static_cast<std::uint16_t>(draw(random));
    if (!taken.insert(port).second) continue;  // in use, or chosen already
    if (PortIsFree(port)) chosen.push_back(port);
  }
  if (chosen.size() < count) chosen.clear();
  return chosen;
}

}  // namespace vantrel::test
