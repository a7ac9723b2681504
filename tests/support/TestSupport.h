// Helpers for the tests: a temporary folder removed at the end of a test, and reading the service's
// UTF-16LE log files back as UTF-8 lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return fPath; }
  std::filesystem::path operator/(const std::string& name) const { return fPath / name; }

 private:
  std::filesystem::path fPath;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// The lines of a log file (byte-order mark checked and dropped, CR LF split off).
std::vector<std::string> ReadLogLines(const std::filesystem::path& path);
// The text after "]<tag>:" of each line ("[hh:nn:ss.zzz][tid][MSG]:text" gives "text").
std::vector<std::string> ReadLogTexts(const std::filesystem::path& path);
// Files of `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> FilesStartingWith(const std::filesystem::path& folder, const std::string& prefix);

// Asks `done` every 5 ms until it holds or `limit` has passed; its last answer. For what other
// threads or processes bring about in their own time.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace vantrel::test
