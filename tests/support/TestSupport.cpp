/*
 * Reads and writes test files, builds nested JSON and polls conditions, using the standard library
 * alone. The log readers form a chain: raw bytes, then decoded lines, then the message texts cut
 * from those lines. Malformed logs are reported through EXPECT checks, which mark the calling test
 * failed but let it run on.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/core/Utf16.h"

namespace vantrel::test {

// The error_code form keeps remove_all from throwing out of a destructor, which would end the
// whole test program.
TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

std::string NestedJson(std::size_t depth, std::string_view inner) {
  std::string text(depth, '[');
  text += inner;
  text.append(depth, ']');
  return text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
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
  // "a\r\nb\r\n" gives "a" and "b" and leaves pos at 6, the text's size; an unfinished last line
  // is not returned and fails the check below.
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
    // "[hh:nn:ss.zzz]" puts its closing bracket at index 13; lines of another shape are dropped.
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
  // Directory order is unspecified, so sorting gives tests a stable sequence.
  std::sort(out.begin(), out.end());
  return out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last question after the deadline catches a change made during the final sleep.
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

}  // namespace vantrel::test
