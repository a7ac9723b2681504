// The demonstration mode of platform-sim (--demo): every few seconds it sends the next platform
// command of a fixed round (read the clock, read the data, buy electricity, open and close the
// relay) to the next meter of its device list, and every 5 seconds it prints one line saying what
// came back: the service's WebSocket link, the commands answered, the readings submitted. Runs on
// the simulator's one thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "tools/platform-sim/State.h"

namespace platformsim {

boost::asio::awaitable<void> RunDemo(TState& st, std::chrono::milliseconds every, std::string prepose);

}  // namespace platformsim
