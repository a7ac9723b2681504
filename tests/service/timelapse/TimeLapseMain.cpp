// vantrel-timelapse: the service exactly as shipped, but living on a clock that runs faster than the
// machine's, so that a test sees a day of its schedules (hourly reloads and submissions, clock
// settings, collection intervals, the logs' day roll) in minutes. A test build only: it is built with
// the tests, never installed, and says what it is on standard error when it starts.
//
//   vantrel-timelapse --time-rate R [--time-start "yyyy-mm-dd hh:nn:ss"] [--time-file PATH]
//                     [vantrel's own options]
//
// R is how many seconds of the service's time pass in one real second (1 to 3600); the start is the
// local time the service's clock shows at once (default: the machine's now); PATH gets the
// service's time, in whole seconds since the epoch, every 20 ms (see LapseClock.h).
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "service/core/DateTime.h"
#include "tests/service/timelapse/LapseClock.h"

int VantrelMain(int argc, char** argv);

int main(int argc, char** argv) {
  using namespace vantrel;
  double rate = 0;
  std::optional<TClock::WallTime> start;
  std::string timeFile;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--time-rate" || arg == "--time-start" || arg == "--time-file") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--time-file") {
        timeFile = value;
      } else if (arg == "--time-rate") {
        rate = std::strtod(value.c_str(), nullptr);
      } else if (const auto t = ParseLocalTime(value)) {
        start = FromLocalTime(*t);
      } else {
        std::cerr << "vantrel-timelapse: --time-start \"" << value << "\" is not yyyy-mm-dd hh:nn:ss\n";
        return 2;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!(rate >= 1 && rate <= 3600)) {
    std::cerr << "vantrel-timelapse: a test build of vantrel; --time-rate R (1 to 3600) is required\n";
    return 2;
  }
  static test::TLapseClock clock(rate, start.value_or(MachineClock().Now()), timeFile);
  ReplaceSystemClock(clock);
  std::cerr << "vantrel-timelapse: test build, the service's time runs " << rate << " times as fast\n";
  rest.push_back(nullptr);
  return VantrelMain(static_cast<int>(rest.size()) - 1, rest.data());
}
