/*
 * Builds the list of check results and prints it in two forms. Both forms walk the same items in
 * the order they were added, and the closing verdict is worked out from the items at print time,
 * not stored.
 */
#include "service/check/CheckReport.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/core/Utf8Path.h"

namespace vantrel::check {

std::string ShownPath(const std::filesystem::path& path) {
  std::filesystem::path shown = path.lexically_normal();
  // A normalised "logs/" has an empty filename, so its parent "logs" is taken; a bare root has no
  // relative part and keeps its separator.
  if (shown.has_relative_path() && !shown.has_filename()) shown = shown.parent_path();  // no trailing separator
  return Utf8OfPath(shown.make_preferred());
}

// An empty report counts as passed, since all_of is true for no items.
bool TCheckReport::AllPassed() const {
  return std::all_of(items.begin(), items.end(), [](const TCheckItem& i) { return i.ok; });
}

void TCheckReport::Add(std::string name, bool ok, std::string text) {
  items.push_back({std::move(name), ok, std::move(text)});
}

std::string ReportLines(const TCheckReport& report) {
  std::string out;
  std::size_t failed = 0;
  for (const auto& item : report.items) {
    out += fmt::format("{} {}: {}\n", item.ok ? "ok  " : "FAIL", item.name, item.text);
    if (!item.ok) ++failed;
  }
  out += failed == 0 ? std::string("all checks passed\n")
                     : fmt::format("{} of {} checks failed\n", failed, report.items.size());
  return out;
}

std::string ReportJson(const TCheckReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& item : report.items) out[item.name] = {{"ok", item.ok}, {"text", item.text}};
  out["passed"] = report.AllPassed();
  // The replace handler turns invalid UTF-8 in a text into U+FFFD; the default handler would throw
  // and lose the whole report.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vantrel::check
