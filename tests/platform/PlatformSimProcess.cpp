#include "tests/platform/PlatformSimProcess.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace vantrel::test {

namespace {

// libcurl may deliver a body in several pieces, without a terminating null, so each is appended by
// length. Returning any other number would make the transfer fail.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

TPlatformSim::TPlatformSim(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  fPid = ::fork();
  if (fPid < 0) throw std::runtime_error("fork failed");
  if (fPid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // execv takes pointers to writable strings and a null at the end. The pointers refer into
    // program and copy, so neither may change once they are taken.
    std::vector<char*> argv;
    std::string program = PLATFORM_SIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Its first line, waited for 15 s at most: a simulator that hangs before listening fails the test.
  std::string line;
  // One deadline for the whole line, so a child that trickles out bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (char c = 0; line.size() < 256 && c != '\n';) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    // The remaining time was rounded down, so one millisecond is added: with 20.6 ms left, poll
    // waits 21 rather than 20.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count()) + 1) != 1) break;
    // If the child exits early, read returns 0 and the loop ends without waiting for the deadline.
    if (::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  // Both ports must be read. The destructor does not run when a constructor throws, so the child
  // is killed and reaped here first.
  if (std::sscanf(line.c_str(), "platform-sim listening on %d control %d", &fPort, &fControlPort) != 2) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
    throw std::runtime_error("platform-sim did not start within 15 s: " + line);
  }
}

TPlatformSim::~TPlatformSim() {
  // kill with 0 or -1 would signal a whole group of processes, hence the check.
  if (fPid > 0) {
    ::kill(fPid, SIGTERM);
    if (!WaitForExit(fPid, std::chrono::seconds(10))) {
      // Reported as a test failure instead of thrown, since an exception leaving a destructor ends
      // the program.
      ADD_FAILURE() << "platform-sim still running 10 s after SIGTERM";
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
  }
}

nlohmann::json TPlatformSim::Control(const std::string& path, const std::string& body) const {
  CURL* c = curl_easy_init();
  std::string reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(fControlPort) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // straight to the control port, whatever proxy a test sets
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("control request failed: " + path);
  return nlohmann::json::parse(reply);
}

std::vector<std::string> TPlatformSim::WsReceived() const {
  std::vector<std::string> out;
  // Kept in a local so that the loop does not walk through a destroyed temporary.
  const nlohmann::json state = State();
  for (const auto& t : state["ws"]) out.push_back(t.get<std::string>());
  return out;
}

std::vector<std::string> TPlatformSim::HttpBodies(const std::string& path) const {
  std::vector<std::string> out;
  const nlohmann::json state = State();
  for (const auto& r : state["http"]) {
    if (r["path"] == path) out.push_back(r["body"].get<std::string>());
  }
  return out;
}

const std::string& TestCaDir() {
  // Built on the first call and shared afterwards; the process ID in the name keeps test programs
  // running side by side apart.
  static const std::string dir = [] {
    const std::string d = (std::filesystem::temp_directory_path() / ("vantrel-test-ca-" + std::to_string(::getpid())))
                              .string();
    const std::string command = std::string(VANTREL_SOURCE_DIR) + "/scripts/test-ca " + d + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/test-ca failed");
    // atexit takes a plain function, so the lambda cannot capture d and builds the path again. The
    // error code keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("vantrel-test-ca-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace vantrel::test
