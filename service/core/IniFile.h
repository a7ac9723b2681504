// INI files as the service reads and writes them (Config.INI, Snowflake.ini, Database.ini):
// sections and keys without regard to case, values trimmed and unquoted, integers read as the
// Windows INI reader reads them. Reading works on a snapshot loaded at construction; each write is
// one whole-file update made atomically (a temporary file of a unique name beside it, then rename;
// the file keeps its mode, and its owner when written by root) and serialised in the process, so
// concurrent writers of one file never lose each other's keys and a crash never truncates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

class TIniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Read access to one INI file; abstract so that a test can stand in a file that fails part-way.
class TIniReader {
 public:
  virtual ~TIniReader() = default;
  // The value, or `def` when the key is absent. Throws TIniError when the file cannot be read.
  virtual std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const = 0;
  // The value as a 32-bit integer (decimal, or hexadecimal after "$" or "0x"), `def` when absent or
  // not such a number.
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
};

class TIniFile final : public TIniReader {
 public:
  // Loads `path`; a missing file reads as empty. Throws TIniError when it exists but cannot be read.
  explicit TIniFile(const std::filesystem::path& path);
  ~TIniFile() override;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const override;

  // Sets one key, creating the file or section when missing. False (with `error`) on failure.
  static bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                          std::string_view value, std::string* error = nullptr);
  static bool WriteInteger(const std::filesystem::path& path, std::string_view section, std::string_view key,
                           std::int64_t value, std::string* error = nullptr);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// Parses an integer the way the INI reader does; nothing when `text` is not a 32-bit integer.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

}  // namespace vantrel
