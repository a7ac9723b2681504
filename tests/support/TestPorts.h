// TCP ports for a test to hand to a program that binds them a moment later (the ports of a
// Config.INI): the same rule as scripts/free-ports, the one the scripts use. They are chosen at random
// below the kernel's ephemeral range (where outgoing connections take their local ports at any
// moment), so that runs side by side choose differently, and with no socket of any kind on them.
// A port can still be taken before the program binds it: the test starts again on new ports then.
// POSIX only (the Windows test programs choose no ports). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace vantrel::test {

struct TPortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  friend bool operator==(const TPortRange&, const TPortRange&) = default;
};

// The kernel's ephemeral range as `file` gives it (net.ipv4.ip_local_port_range); Linux's default,
// 32768-60999, when the file cannot be read or makes no sense.
TPortRange EphemeralPortRange(const std::filesystem::path& file = "/proc/sys/net/ipv4/ip_local_port_range");

// Where test ports are chosen beside `ephemeral`: from 20000 to just below it; where that leaves
// fewer than 1000 ports, the larger room outside it (1024 up to it, or above it); where neither
// holds 1000, every port from 1024 (the check of each port has to do).
TPortRange TestPortRange(TPortRange ephemeral);

// The local port of every TCP socket of the machine (IPv4 and IPv6, in any state) that the lists
// of /proc/net show.
std::set<std::uint16_t> PortsInUse();

// True when no socket has `port` at this moment: none in PortsInUse, and it can be bound on every
// address, IPv4 and IPv6, without SO_REUSEADDR (which also finds one only bound, or closing).
bool PortIsFree(std::uint16_t port);

// `count` distinct ports free at this moment, drawn at random from `range` (default: TestPortRange
// of the kernel's range), up to 1000 draws; empty when that does not find them all.
std::vector<std::uint16_t> FreeTestPorts(std::size_t count, std::optional<TPortRange> range = std::nullopt);

}  // namespace vantrel::test
