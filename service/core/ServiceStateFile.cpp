#include "service/core/ServiceStateFile.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace {

struct TStateName {
  TServiceState state;
  std::string_view name;
};

// Unknown has no row, and the lookups depend on that: StateName returns an empty view for it,
// which makes Write refuse it.
constexpr std::array<TStateName, 4> kStateNames{{
    {TServiceState::Stopped, "stopped"},
    {TServiceState::StartPending, "start-pending"},
    {TServiceState::StopPending, "stop-pending"},
    {TServiceState::Running, "running"},
}};

// The file is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kMaxFileSize = 4096;

}  // namespace

std::string_view TServiceStateFile::StateName(TServiceState state) {
  for (const auto& entry : kStateNames) {
    if (entry.state == state) return entry.name;
  }
  return {};
}

TServiceState TServiceStateFile::StateFromName(std::string_view name) {
  for (const auto& entry : kStateNames) {
    if (entry.name == name) return entry.state;
  }
  return TServiceState::Unknown;
}

bool TServiceStateFile::Write(TServiceState state, std::uint32_t pid) const {
  return Contract("TServiceStateFile.Write", false, [&] {
    const std::string_view name = StateName(state);
    if (name.empty()) throw std::invalid_argument("no state to write");
    std::filesystem::path temporary = fPath;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << "state=" << name << "\npid=" << pid << "\n";
      out.close();
      if (!out) throw std::runtime_error("cannot write " + Utf8OfPath(temporary));
    }
    // A rename within one folder replaces the file in one step: readers never see half a file.
    std::error_code ec;
    std::filesystem::rename(temporary, fPath, ec);
    if (ec) {
      std::filesystem::remove(temporary, ec);
      throw std::runtime_error("cannot replace " + Utf8OfPath(fPath));
    }
    return true;
  });
}

bool TServiceStateFile::Read(TServiceStateRecord& record, std::string& error) const {
  try {
    std::ifstream in(fPath, std::ios::binary);
    if (!in) {
      error = "cannot read " + Utf8OfPath(fPath);
      return false;
    }
    std::string text(kMaxFileSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
      error = Utf8OfPath(fPath) + " is not a state file (too large)";
      return false;
    }
    TServiceStateRecord found;
    bool hasPid = false;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, equals);
      const std::string_view value = line.substr(equals + 1);
      if (key == "state") {
        found.state = StateFromName(value);
      } else if (key == "pid") {
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), found.pid);
        hasPid = ec == std::errc{} && ptr == value.data() + value.size() && found.pid != 0;
      }
    }
    if (found.state == TServiceState::Unknown || !hasPid) {
      error = Utf8OfPath(fPath) + " holds no valid state and pid";
      return false;
    }
    record = found;
    return true;
  } catch (const std::exception& e) {
    // The caller says why, with this reason: a state file is read by the control commands too.
    error = fmt::format("cannot read {}: {}", Utf8OfPath(fPath), e.what());
    return false;
  }
}

}  // namespace vantrel
