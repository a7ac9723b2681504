// TAdmission: the caps a new connection of one TCommService must pass - the connections of the
// port, those from one remote address, and the descriptors of the process (every port's connections
// and I/O contexts together, against the open-file limit less a reserve) - with the streaks of
// refusals (one line per streak) and the port's admission counters. TContextDescriptors counts the
// descriptors an I/O context holds for as long as it exists.
//
// Threads: TAdmission is not locked itself: every call is made under the engine's table lock, on
// any thread. The process-wide counts are atomics; TContextDescriptors from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "service/transport/TcpService.h"

namespace vantrel::tcp_detail {

// Why a new connection is refused.
enum class TRefusal { None, Port, Address, Descriptors };

class TAdmission {
 public:
  explicit TAdmission(const TConnLimits& limits) : fLimits(limits) {}

  // Whether a connection on `port` from `address`:`peerPort` that took descriptor `fd` may open,
  // the port having `open` connections; counted in the port's metrics. An admitted one is counted
  // open from here (Released ends it) and ends the streaks of refusals; for a refused one that
  // begins a streak, `line` gets the line to log.
  TRefusal Decide(std::size_t open, const std::string& address, std::uint16_t peerPort, std::size_t fd,
                  std::uint16_t port, std::string& line);
  // An admitted connection from `address` has closed.
  void Released(const std::string& address);

 private:
  TRefusal RefusalFor(std::size_t open, const std::string& address, std::size_t fd) const;
  void CountAdmission(TRefusal refusal) const noexcept;
  bool FirstOfStreak(TRefusal refusal, const std::string& address);
  std::string RefusalLine(TRefusal refusal, std::uint16_t port, std::uint16_t peerPort,
                          const std::string& address) const;

  const TConnLimits& fLimits;
  struct TAddressCount {
    std::size_t open = 0;
    bool refusing = false;  // within a streak of refusals at the per-address cap
  };
  std::unordered_map<std::string, TAddressCount> fByAddress;  // addresses with a connection open
  bool fPortRefusing = false;         // within a streak of refusals at the port's cap
  bool fDescriptorsRefusing = false;  // within a streak of refusals for want of descriptors
};

// The descriptors one I/O context holds for as long as it exists (on Linux an epoll instance, its
// wake-up and its timer), counted like connections against the limit.
class TContextDescriptors {
 public:
  TContextDescriptors();
  ~TContextDescriptors();
  TContextDescriptors(const TContextDescriptors&) = delete;
  TContextDescriptors& operator=(const TContextDescriptors&) = delete;
};

}  // namespace vantrel::tcp_detail
