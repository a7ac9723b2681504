// The choice of test ports: below the kernel's ephemeral range, and never a port that any socket
// has, be it listening, connected or closing (a connection's own end included, the kind a busy
// program's outgoing connections hold by the thousand).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "tests/support/TestPorts.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

TEST(TestPorts, TheRangeLiesBesideTheKernelsEphemeralRange) {
  struct TCase {
    const char* name;
    const char* file;  // nullptr: no such file
    TPortRange ephemeral;
    TPortRange test;
  };
  const TCase cases[] = {
      {"Linux's default", "32768\t60999\n", {32768, 60999}, {20000, 32767}},
      {"a range from 40000", "40000 65000\n", {40000, 65000}, {20000, 39999}},
      {"a range from 15000: room below it from 1024", "15000 60999\n", {15000, 60999}, {1024, 14999}},
      {"a range from 1024 to 50000: room above it", "1024 50000\n", {1024, 50000}, {50001, 65535}},
      {"the whole range: no room outside it", "1024 65535\n", {1024, 65535}, {1024, 65535}},
      {"no file", nullptr, {32768, 60999}, {20000, 32767}},
      {"text that is no range", "many\n", {32768, 60999}, {20000, 32767}},
      {"low above high", "50000 40000\n", {32768, 60999}, {20000, 32767}},
  };
  TTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "ip_local_port_range";
    std::filesystem::remove(file);
    if (c.file != nullptr) WriteFileBytes(file, c.file);
    const TPortRange ephemeral = EphemeralPortRange(file);
    EXPECT_EQ(ephemeral, c.ephemeral);
    EXPECT_EQ(TestPortRange(ephemeral), c.test);
  }
}

// A socket on 127.0.0.1 bound to `port` (0: the kernel's choice); -1 when it cannot be had.
int BoundSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

bool ConnectTo(int fd, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

// Four neighbouring ports: a listener on the first, a connection's own end on the second, a
// connection closed from this side (waiting out its time) on the third, the fourth free. Asked for
// ports from those four, the choice is the fourth, and two cannot be had.
TEST(TestPorts, APortWithAnySocketOnItIsNeverChosen) {
  int fds[4] = {-1, -1, -1, -1};
  std::uint16_t first = 0;
  for (int attempt = 0; attempt < 200 && first == 0; ++attempt) {
    const auto candidates = FreeTestPorts(1);
    ASSERT_EQ(candidates.size(), 1u);
    const std::uint16_t p = candidates[0] > 65532 ? 65532 : candidates[0];
    int held = 0;
    for (; held < 4; ++held) {
      fds[held] = BoundSocket(static_cast<std::uint16_t>(p + held));
      if (fds[held] < 0) break;
    }
    if (held == 4) {
      first = p;
    } else {
      for (int i = 0; i < held; ++i) ::close(fds[i]);
    }
  }
  ASSERT_NE(first, 0) << "no four neighbouring ports could be bound";
  const TPortRange four{first, static_cast<std::uint16_t>(first + 3)};
  ASSERT_EQ(::listen(fds[0], 8), 0);
  ASSERT_TRUE(ConnectTo(fds[1], first));
  ASSERT_TRUE(ConnectTo(fds[2], first));
  const int accepted1 = ::accept4(fds[0], nullptr, nullptr, SOCK_CLOEXEC);
  const int accepted2 = ::accept4(fds[0], nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted1, 0);
  ASSERT_GE(accepted2, 0);
  ::close(fds[2]);  // this end closes first: it waits out its time on the third port
  const auto ended = ReadWithin(accepted2, kUntilClosed, std::chrono::seconds(5));
  ASSERT_EQ(ended.end, TSocketRead::TEnd::Closed);
  ::close(accepted2);
  ::close(fds[3]);  // bound only, then closed: nothing is left on the fourth
  EXPECT_EQ(LocalPort(fds[1]), first + 1);

  EXPECT_FALSE(PortIsFree(first)) << "listening";
  EXPECT_FALSE(PortIsFree(static_cast<std::uint16_t>(first + 1))) << "a connection's own end";
  EXPECT_FALSE(PortIsFree(static_cast<std::uint16_t>(first + 2))) << "a connection closing";
  EXPECT_TRUE(PortIsFree(static_cast<std::uint16_t>(first + 3)));
  const std::set<std::uint16_t> inUse = PortsInUse();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inUse.count(static_cast<std::uint16_t>(first + i)), 1u) << i;
  EXPECT_EQ(FreeTestPorts(1, four), std::vector<std::uint16_t>{static_cast<std::uint16_t>(first + 3)});
  EXPECT_TRUE(FreeTestPorts(2, four).empty());
  for (const int fd : {fds[0], fds[1], accepted1}) ::close(fd);
}

TEST(TestPorts, PortsDifferAndLieInTheTestRange) {
  const TPortRange range = TestPortRange(EphemeralPortRange());
  const auto ports = FreeTestPorts(8);
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 8u);
  for (const std::uint16_t p : ports) {
    EXPECT_GE(p, range.low);
    EXPECT_LE(p, range.high);
  }
}

}  // namespace
}  // namespace vantrel::test
