// Runs build/bin/platform-sim as a child process for one test and talks to its control port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::test {

class TPlatformSim {
 public:
  // Starts the simulator with `args` (for example {"--cert", ..., "--key", ...}); throws when it
  // does not come up.
  explicit TPlatformSim(const std::vector<std::string>& args = {});
  ~TPlatformSim();
  TPlatformSim(const TPlatformSim&) = delete;
  TPlatformSim& operator=(const TPlatformSim&) = delete;

  int Port() const { return fPort; }
  std::string HttpBase() const { return "http://127.0.0.1:" + std::to_string(fPort); }
  // One control request; the reply parsed.
  nlohmann::json Control(const std::string& path, const std::string& body = "{}") const;
  nlohmann::json State() const { return Control("/state"); }
  // The texts the WebSocket side received, and the bodies posted to `path`.
  std::vector<std::string> WsReceived() const;
  std::vector<std::string> HttpBodies(const std::string& path) const;

 private:
  pid_t fPid = -1;
  int fPort = 0;
  int fControlPort = 0;
};

// The folder of TLS material made by scripts/test-ca for this test process (made on first use).
const std::string& TestCaDir();

}  // namespace vantrel::test
