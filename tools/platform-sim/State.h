// What the simulated platform has seen and what it is told to do, and its answers to the
// platform's HTTP endpoints and to the control port. Everything runs on the simulator's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace platformsim {

using json = nlohmann::ordered_json;

struct TState {
  json wsReceived = json::array();
  json httpReceived = json::array();
  json meters = json::array();
  // How the device list pages (POST /pages), to play a platform whose paging does not end: the
  // page count each reply claims, and whether a page past the end of the list serves the list again
  // from its start (else it is empty).
  struct TPaging {
    enum class TClaim { List, OneMore, Rising, Fixed } claim = TClaim::List;  // Rising: ten times the page
    std::int64_t fixed = 0;
    bool repeat = false;
  } paging;
  // How late each device-list page is answered (POST /page-delay, --page-delay): a slow platform.
  std::chrono::milliseconds pageDelay{0};
  std::optional<json> heartbeat;
  struct TFailure {
    int skip = 0;  // requests answered normally first
    int count = 0;
    std::string reply;
  };
  std::map<std::string, TFailure> failures;
  // Open WebSocket connections: send a text, close (the closing handshake), or cut (the sending
  // direction ended at once, the texts already on their way still read and recorded).
  struct TClient {
    std::function<void(std::string)> send;
    std::function<void()> close;
    std::function<void()> cut;
    std::string prepose;  // the prepose code its announcement (10002) named
  };
  std::list<TClient> clients;
  // Demonstration mode: nothing is recorded (it runs for hours), only counted.
  bool record = true;
  struct TDemoCounts {
    std::uint64_t sent = 0, ok = 0, refused = 0, submissions = 0, readingsSubmitted = 0;
  } demo;
  // Load mode (Load.h): one run at a time, asked for on the control port.
  struct TLoadRun {
    bool enabled = false;  // --load-rate given
    bool asked = false, running = false;
    double rate = 0, seconds = 0, drain = 10;
    bool inOrder = false;  // meters in list order, else spread over the list (Load.cpp)
    std::uint64_t count = 0;  // the most commands the run sends; 0: as many as the rate and time give
    std::string runId;  // the prefix of this run's actions
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> inFlight;
    std::vector<std::uint32_t> roundTripUs;
    std::uint64_t sent = 0, answered = 0, ok = 0, refused = 0, skipped = 0, twice = 0;
    std::string result;  // the last run's line
  } load;
};

// The longest page delay taken (an hour).
inline constexpr std::int64_t kMaxPageDelayMs = 3'600'000;
// The path of the device list, whose pages the page delay holds back.
inline constexpr const char* kDeviceListPath = "/v1/queryPreposeRoom";

// The body answering a POST to one of the platform's paths (recorded in the state first).
std::string HandlePlatform(TState& st, const std::string& path, const std::string& body);
// The body answering a request to the control port.
std::string HandleControl(TState& st, const std::string& path, const std::string& body);
// What the platform answers to a WebSocket text from `from` (the announcement and the heartbeat
// are answered; the announcement's prepose code is noted on the client), or nothing; the text is
// recorded first.
std::optional<std::string> HandleWebSocketText(TState& st, const std::string& text, TState::TClient& from);

}  // namespace platformsim
