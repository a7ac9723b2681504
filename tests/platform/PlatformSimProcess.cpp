#include "tests/platform/PlatformSimProcess.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vantrel::test {

namespace {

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
  FILE* in = ::fdopen(out[0], "r");
  char line[256] = {};
  const bool got = in != nullptr && std::fgets(line, sizeof line, in) != nullptr;
  if (in != nullptr) std::fclose(in);
  if (!got || std::sscanf(line, "platform-sim listening on %d control %d", &fPort, &fControlPort) != 2) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
    throw std::runtime_error("platform-sim did not start: " + std::string(line));
  }
}

TPlatformSim::~TPlatformSim() {
  if (fPid > 0) {
    ::kill(fPid, SIGTERM);
    ::waitpid(fPid, nullptr, 0);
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
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("control request failed: " + path);
  return nlohmann::json::parse(reply);
}

std::vector<std::string> TPlatformSim::WsReceived() const {
  std::vector<std::string> out;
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
  static const std::string dir = [] {
    const std::string d = (std::filesystem::temp_directory_path() / ("vantrel-test-ca-" + std::to_string(::getpid())))
                              .string();
    const std::string command = std::string(VANTREL_SOURCE_DIR) + "/scripts/test-ca " + d + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/test-ca failed");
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
