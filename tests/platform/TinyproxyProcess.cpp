/*
 * Runs tinyproxy as a child process on a loopback port and reads its log back as a list of
 * requests. Construction makes up to five launches, each with a newly chosen port, a rewritten
 * configuration and a poll until the port accepts or the child ends. fPid holds the child's id
 * while there is one to stop and -1 otherwise, which Stop relies on.
 */
#include "tests/platform/TinyproxyProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/TestPorts.h"

namespace vantrel::test {

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TTinyproxy::TTinyproxy(const std::vector<std::string>& extra) {
  // Checked up front, because after the fork a missing program would only look like a child that
  // ended early, and would be retried like a taken port.
  if (::access(kTinyproxy, X_OK) != 0) {
    throw std::runtime_error("tinyproxy is not installed (scripts/bootstrap test installs it)");
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Launch(extra)) return;
  }
  throw std::runtime_error("tinyproxy did not start within 10 s on any of 5 ports; its log: " +
                           ReadFileBytes(fDir / "tinyproxy.log"));
}

bool TTinyproxy::Launch(const std::vector<std::string>& extra) {
  const auto ports = FreeTestPorts(1);
  if (ports.empty()) throw std::runtime_error("no free port for tinyproxy");
  fPort = ports.front();
  std::ostringstream config;
  config << "Port " << fPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
         << "LogFile \"" << (fDir / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
  for (const auto& line : extra) config << line << "\n";
  const auto configFile = fDir / "tinyproxy.conf";
  WriteFileBytes(configFile, config.str());
  // Emptied for each attempt, so the log exists even if the proxy writes nothing, and holds no
  // lines of an earlier launch.
  WriteFileBytes(fDir / "tinyproxy.log", "");

  fPid = ::fork();
  if (fPid < 0) throw std::runtime_error("fork failed");
  if (fPid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // With -d the proxy stays in the foreground, so fPid is the proxy itself and can be waited for
    // and signalled. If execl fails, _exit leaves without running the exit handlers copied from
    // the test process.
    const std::string file = configFile.string();
    ::execl(kTinyproxy, kTinyproxy, "-d", "-c", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before the port is probed, since another process holding that port would accept
    // the connection too. This call also reaps the child, so its id must be forgotten.
    if (::waitpid(fPid, &status, WNOHANG) == fPid) {  // ended: its port was taken, most likely
      fPid = -1;
      return false;
    }
    if (Accepts(fPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void TTinyproxy::Stop() {
  // The guard matters: kill with -1 would signal every process the user may signal, and with 0 the
  // test's own process group.
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  if (!WaitForExit(fPid, std::chrono::seconds(10))) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  fPid = -1;
}

TTinyproxy::~TTinyproxy() { Stop(); }

std::string TTinyproxy::Url(const std::string& credentials) const {
  // Credentials are inserted as given, so characters special in a URL must already be
  // percent-encoded.
  return "http://" + (credentials.empty() ? std::string() : credentials + "@") + "127.0.0.1:" + std::to_string(fPort);
}

std::vector<std::string> TTinyproxy::Requests() const {
  std::vector<std::string> out;
  std::istringstream log(ReadFileBytes(fDir / "tinyproxy.log"));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("Request (file descriptor ");
    // Searched from the marker on, so an earlier "): " in the line is not taken. "Request (file
    // descriptor 7): CONNECT host:443 HTTP/1.1" yields the text from CONNECT on, 3 characters past
    // the match.
    const auto text = line.find("): ", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && text != std::string::npos) out.push_back(line.substr(text + 3));
  }
  return out;
}

}  // namespace vantrel::test
