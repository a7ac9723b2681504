// TCheckReport: the self-check's findings, one item per part of the service (settings, the two
// ports, the database, the platform's HTTPS, the WebSocket, the clock, the log folder), each with
// whether it would work and one line saying why, and their two printed forms: lines for people, one
// JSON object for scripts. Plain values; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::check {

struct TCheckItem {
  std::string name;  // the JSON member: "settings", "gateway_port", ...
  bool ok = false;
  std::string text;
};

struct TCheckReport {
  std::vector<TCheckItem> items;
  bool AllPassed() const;
  void Add(std::string name, bool ok, std::string text);
};

// A path as the item's texts show it: UTF-8, normalised, with the system's own separators.
std::string ShownPath(const std::filesystem::path& path);

// One line per item, "ok   NAME: TEXT" or "FAIL NAME: TEXT", then "all checks passed" or
// "N of M checks failed".
std::string ReportLines(const TCheckReport& report);
// {"NAME":{"ok":true,"text":"..."},...,"passed":BOOL}: one object, members in the items' order.
std::string ReportJson(const TCheckReport& report);

}  // namespace vantrel::check
