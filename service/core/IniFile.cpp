#include "service/core/IniFile.h"

#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "service/core/LogFile.h"
#include "service/core/Mutex.h"
#include "service/core/os/DurableFile.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the whole file; nothing when it does not exist; throws when it exists but cannot be read.
std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  if (fs::is_directory(path, ec)) throw TIniError(Utf8OfPath(path) + ": is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TIniError(Utf8OfPath(path) + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw TIniError(Utf8OfPath(path) + ": read error");
  return std::move(content).str();
}

// One lock per file written by this process, so that two writers of one file take turns.
TMutex& WriteLockFor(const fs::path& path) {
  static TMutex tableLock;
  static std::map<std::string, std::unique_ptr<TMutex>> locks GUARDED_BY(tableLock);
  std::error_code ec;
  const auto key = Utf8OfPath(fs::weakly_canonical(path, ec));
  TLockGuard guard(tableLock);
  auto& slot = locks[ec ? Utf8OfPath(path) : key];
  if (!slot) slot = std::make_unique<TMutex>();
  return *slot;
}

// A line break in a written value would start a line of its own on the next read (a new key, a
// new section), and a NUL would cut it: either lets a value rewrite other settings.
bool HoldsLineBreakOrNul(std::string_view text) {
  // The explicit length keeps the NUL in the search set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  // The sign comes before the base prefix, so "-$10" gives -16.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text must be digits: "12ab" leaves a rest and is refused, as are a second sign and a
  // number too big for 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Unsigned hexadecimal is taken as a 32-bit pattern: $80000000 gives -2147483648, while decimal
  // 2147483648 is refused below.
  if (base == 16 && !negative && magnitude <= 0xFFFFFFFFULL) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));  // $FFFFFFFF reads as -1
  }
  if (negative ? magnitude > 2147483648ULL : magnitude > 2147483647ULL) return std::nullopt;
  // Negated in 64 bits, because the magnitude 2147483648 has no positive 32-bit form.
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                            : static_cast<std::int64_t>(magnitude));
}

std::int32_t TIniReader::ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const {
  // An absent key and an empty value both arrive as empty text, which does not parse, so both give
  // `def`.
  const std::string text = ReadString(section, key, "");
  return ParseIniInteger(text).value_or(def);
}

struct TIniFile::TImpl {
  CSimpleIniA ini{/*isUtf8=*/true};
};

TIniFile::TIniFile(const fs::path& path) : fImpl(std::make_unique<TImpl>()) {
  if (const auto content = ReadWholeFile(path)) {
    if (fImpl->ini.LoadData(*content) < 0) throw TIniError(Utf8OfPath(path) + ": cannot be parsed");
  }
}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const char* value = fImpl->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
  // Only an absent key yields `def`; a key present with no value returns an empty string.
  if (value == nullptr) return std::string(def);
  std::string_view v = Trim(value);
  // Like the Windows reader: one pair of matching quotes around the value is removed.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    // Trimming came first, so spaces inside the quotes survive: `" a "` yields a, with one space
    // on each side.
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

bool TIniFile::WriteString(const fs::path& path, std::string_view section, std::string_view key,
                           std::string_view value, std::string* error) {
  try {
    if (HoldsLineBreakOrNul(section) || HoldsLineBreakOrNul(key) || HoldsLineBreakOrNul(value)) {
      const std::string refused = fmt::format("{}: [{}] {}={} refused: a line break or NUL in an INI entry",
                                              Utf8OfPath(path), PrintableText(section), PrintableText(key), PrintableText(value));
      WriteLog(GLogSys, TQLogLevel::llWarning, refused);
      if (error) *error = refused;
      return false;
    }
    TLockGuard lock(WriteLockFor(path));
    CSimpleIniA ini(/*isUtf8=*/true);
    if (const auto content = ReadWholeFile(path)) {
      if (ini.LoadData(*content) < 0) throw TIniError(Utf8OfPath(path) + ": cannot be parsed");
    }
    ini.SetValue(std::string(section).c_str(), std::string(key).c_str(), std::string(value).c_str());
    std::string out;
    if (ini.Save(out, /*addSignature=*/false) < 0) throw TIniError(Utf8OfPath(path) + ": cannot be written");
    std::string reason;
    if (os::ReplaceEditableFile(path, out, reason)) return true;
    if (error) *error = reason;
    return false;
  } catch (const std::exception& e) {
    if (error) *error = e.what();  // the caller writes the line, with this reason
    return false;
  }
}

bool TIniFile::WriteInteger(const fs::path& path, std::string_view section, std::string_view key,
                            std::int64_t value, std::string* error) {
  return WriteString(path, section, key, std::to_string(value), error);
}

}  // namespace vantrel
