// The links of meter-sim: one TCP connection per simulated gateway and per 4G meter, all driven by
// one thread over epoll (thousands of links from one process). Each link connects (paced), sends its
// registration, cuts the service's stream into messages, answers them as its meters would, and
// reconnects when the service closes it. Replies go out through a per-link queue that can delay,
// split, slow down or prefix them with junk. Run() and everything else are for the one thread that
// created the simulator; the stop flag may be set by a signal handler.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/meter-sim/Fleet.h"
#include "tools/meter-sim/ReplyPieces.h"

namespace metersim {

struct TRunOptions {
  std::string host = "127.0.0.1";
  int gatewayPort = 0, devicePort = 0;
  double maxSeconds = 900;
  unsigned connectTries = 120;  // in a row, 0.5 s apart
  unsigned reconnectLimit = 30;
  unsigned connectRate = 2000;  // new connections a second at most
  double statsEvery = 0;        // seconds between stats lines; 0: none
  bool quiet = false;
  // How the meters answer and how their replies travel.
  std::uint8_t errorCode = 1;
  bool answerBroadcasts = true;
  TTraffic traffic;
  std::uint32_t seed = 1;  // of the random pieces and junk
};

class TSimulator {
 public:
  TSimulator(TFleet& fleet, const TRunOptions& options, const volatile std::sig_atomic_t& stop);
  ~TSimulator();
  TSimulator(const TSimulator&) = delete;
  TSimulator& operator=(const TSimulator&) = delete;
  // Runs until the stop flag is set or the time is up, then closes every link and prints the summary.
  // Returns the process's exit status.
  int Run();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// The lines of the run: `Say` always, `Detail` unless quiet; both start with the seconds since start.
void Say(const std::string& line);

}  // namespace metersim
