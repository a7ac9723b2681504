/*
 * Reads the service's two settings files and collects what is wrong with them as lines of text,
 * going on after a problem so that one run shows as many as possible. Config.INI is looked at
 * twice: the raw texts are compared with tables of bounds, and the values loaded by ReadRunPara
 * are checked for sense. The raw look is needed because loaded values may already have been
 * replaced by the service's own.
 */
#include "service/check/SettingsCheck.h"

#include "service/check/CheckReport.h"

#include <fstream>

#include <fmt/format.h>

#include "service/core/IniFile.h"
#include "service/core/Utf8Path.h"

namespace vantrel::check {

namespace {

// A bounded key of Config.INI and the range the service keeps it in.
struct TBound {
  const char* section;
  const char* key;
  std::int64_t low;
  std::int64_t high;
};

// Both ends are allowed values. These ranges have to agree with what the service itself enforces,
// or the check reports a different rule from the one applied.
constexpr TBound kBounds[] = {
    {"PORT", "iSockPort_Gateway", 1, 65535},
    {"PORT", "iSockPort_Device", 1, 65535},
    {"WS", "iHoldMaxCount", kMinWSHoldMaxCount, kMaxWSHoldMaxCount},
    {"WS", "iHoldMaxSeconds", kMinWSHoldMaxSeconds, kMaxWSHoldMaxSeconds},
    {"PLAT", "SubmitCount", 10, 1000},
    {"PLAT", "Param01", 60, 1440},
    {"PLAT", "Param02", 60, 1440},
    {"PLAT", "Param03", 60, 1440},
    {"OTHER", "iLogLevel", 0, 7},
    {"OTHER", "iCacheReLoadTime", 1, 23},
    {"OTHER", "iReTrySendCount", 1, 3},
    {"METRICS", "Port", 0, 65535},
};

// A missing or empty key is no problem and is skipped. With iLogLevel, whose range is 0 to 7, the
// text "7" passes, "8" is reported as outside 0..7 and "abc" as not a number.
void CheckKey(const TIniReader& ini, const char* section, const char* key, std::int64_t low, std::int64_t high,
              std::vector<std::string>& problems) {
  const std::string text = ini.ReadString(section, key, "");
  if (text.empty()) return;
  const auto value = ParseIniInteger(text);
  if (!value) {
    problems.push_back(fmt::format("[{}] {}={} is not a number (its default is used)", section, key, text));
  } else if (*value < low || *value > high) {
    problems.push_back(fmt::format("[{}] {}={} is outside {}..{} (the service replaces it)", section, key, text, low, high));
  }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<std::string> OutOfBounds(const TIniReader& ini) {
  std::vector<std::string> problems;
  for (const TBound& b : kBounds) CheckKey(ini, b.section, b.key, b.low, b.high, problems);
  for (const TLimitKey& k : kLimitKeys) CheckKey(ini, "LIMIT", k.name, k.low, k.high, problems);
  return problems;
}

TSettings ReadSettings(const std::filesystem::path& home) {
  TSettings s;
  const auto configFile = home / "Config.INI";
  std::error_code ec;
  // The error_code form returns false instead of throwing, so an unreachable home is reported as a
  // missing file. A folder named Config.INI also counts as not found.
  s.configFound = std::filesystem::is_regular_file(configFile, ec);
  if (!s.configFound) {
    s.problems.push_back(fmt::format("no Config.INI in {} (vantrel --init-home makes one)", ShownPath(home)));
  } else {
    try {
      const TIniFile ini(configFile);
      ReadRunPara(ini, s.para);
      // This assignment replaces the whole list, so it has to come before anything in this branch
      // is appended.
      s.problems = OutOfBounds(ini);
    } catch (const std::exception& e) {
      // The checks below still run after this, on whatever values the parameters hold by then.
      s.problems.push_back(fmt::format("Config.INI cannot be read: {}", e.what()));
    }
    if (s.para.iSockPort_Gateway == s.para.iSockPort_Device) {
      s.problems.push_back(fmt::format("[PORT] the gateway and the device port are both {}", s.para.iSockPort_Gateway));
    }
    if (!StartsWith(s.para.sWS_Url, "ws://") && !StartsWith(s.para.sWS_Url, "wss://")) {
      s.problems.push_back(fmt::format("[WS] Url \"{}\" is not a ws:// or wss:// URL", s.para.sWS_Url));
    }
    if (!StartsWith(s.para.sPlat_URL, "http://") && !StartsWith(s.para.sPlat_URL, "https://")) {
      s.problems.push_back(fmt::format("[PLAT] URL \"{}\" is not an http:// or https:// URL", s.para.sPlat_URL));
    } else if (s.para.sPlat_URL.back() == '/') {
      // Reached only when a prefix matched, so the text is not empty and back() is valid. A base
      // ending in "/" joined to "/v1/hearter" would give "//v1/hearter".
      s.problems.push_back("[PLAT] URL ends in \"/\" (the paths are appended to it)");
    }
    if (s.para.sPlat_SN.empty()) s.problems.push_back("[PLAT] SN (this site's prepose code) is empty");
    // Opening the file tests that it can be read, not that it holds certificates; an empty setting
    // is skipped.
    if (!s.para.sTLS_CAFile.empty() && !std::ifstream(PathFromUtf8(s.para.sTLS_CAFile))) {
      s.problems.push_back(fmt::format("[TLS] CAFile {} cannot be read", s.para.sTLS_CAFile));
    }
  }
  const auto databaseFile = home / "config" / "Database.ini";
  if (!std::filesystem::is_regular_file(databaseFile, ec)) {
    s.problems.push_back("no config/Database.ini (vantrel --init-home makes one)");
  }
  // Runs even when the file is missing, so the database type is judged either way and one missing
  // file can lead to two problems.
  TSQLConnPool::GetParameter(TDataBaseChannel::iDBChlServer, databaseFile, s.database);
  if (DbKindOf(s.database.DriverID) == TDbKind::Unknown) {
    s.problems.push_back(fmt::format("Database.ini: sType \"{}\" is not a database this service knows", s.database.DriverID));
  }
  return s;
}

}  // namespace vantrel::check
