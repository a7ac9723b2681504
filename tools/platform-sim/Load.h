// The load mode of platform-sim (--load-rate): a control request (POST /load) starts one run that
// sends platform commands at a fixed rate (read the data set and read the clock, in turn) to the
// meters of the device list (spread over the list, or in its order), one new action identifier per command, and matches each reply by its
// action to measure the round trip (WebSocket text out to WebSocket text in). At the end of a run,
// after the replies had time to drain, it prints one "platform-sim load ..." line and keeps it for
// GET /load. The commands in flight are bounded (kMaxInFlight): past the bound no new command is
// sent and the skip is counted. Runs on the simulator's one thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "tools/platform-sim/State.h"

namespace platformsim {

// Runs forever: waits for a run asked for on the control port (st.load.asked), runs it, reports it.
boost::asio::awaitable<void> RunLoad(TState& st, std::string prepose);

// A reply of a load run: called for every WebSocket text whose action is one of the run's; ok when
// its code is 200.
void NoteLoadReply(TState& st, const std::string& action, bool ok);

}  // namespace platformsim
