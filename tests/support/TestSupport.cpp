#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/core/Utf16.h"

namespace vantrel::test {

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> ReadLogLines(const std::filesystem::path& path) {
  const std::string bytes = ReadFileBytes(path);
  std::vector<std::string> lines;
  if (bytes.empty()) return lines;
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2)) << path;
  const std::string text = Utf16LEToUtf8(std::string_view(bytes).substr(2));
  std::size_t pos = 0;
  for (std::size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  EXPECT_EQ(pos, text.size()) << "log file does not end with CR LF: " << path;
  return lines;
}

std::vector<std::string> ReadLogTexts(const std::filesystem::path& path) {
  std::vector<std::string> texts;
  for (const std::string& line : ReadLogLines(path)) {
    const auto colon = line.find("]:");
    if (line.starts_with("[") && colon != std::string::npos && line.size() > 15 && line[13] == ']') {
      texts.push_back(line.substr(colon + 2));
    }
  }
  return texts;
}

std::vector<std::filesystem::path> FilesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::ostream& operator<<(std::ostream& os, TSocketRead::TEnd end) {
  using TEnd = TSocketRead::TEnd;
  switch (end) {
    case TEnd::Complete: return os << "complete";
    case TEnd::Closed: return os << "closed by the peer";
    case TEnd::Reset: return os << "reset by the peer";
    case TEnd::TimedOut: return os << "timed out";
    case TEnd::Failed: return os << "failed";
  }
  return os << "?";
}

TSocketRead ReadWithin(int fd, std::size_t count, std::chrono::milliseconds limit) {
  using TEnd = TSocketRead::TEnd;
  TSocketRead result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  while (result.bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;  // timed out
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.end = TEnd::Failed;
      return result;
    }
    if (ready == 0) continue;  // the deadline is checked above
    const std::size_t room = std::min(buffer.size(), count - result.bytes.size());
    const ssize_t n = ::recv(fd, buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      result.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      result.end = TEnd::Closed;
      return result;
    } else if (errno == ECONNRESET) {
      result.end = TEnd::Reset;
      return result;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result.end = TEnd::Failed;
      return result;
    }
  }
  result.end = TEnd::Complete;
  return result;
}

std::size_t WriteWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
  }
  return written;
}

std::optional<int> WaitForExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;  // not a child of this process (any more)
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantrel::test
