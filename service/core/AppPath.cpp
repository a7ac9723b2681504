#include "service/core/AppPath.h"

#include <system_error>

#include "service/core/Utf8Path.h"
#include "service/core/os/ServiceRegistration.h"

namespace vantrel {

namespace {

std::string WithSeparator(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

std::string& HomeFolder() {
  static std::string home = WithSeparator(Utf8OfPath(TAppPara::ExecutableFolder()));
  return home;
}

}  // namespace

std::filesystem::path TAppPara::ExecutableFolder() {
  const auto exe = os::CurrentExecutable();
  std::error_code ec;
  if (exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::string TAppPara::AppPath() { return HomeFolder(); }

std::filesystem::path TAppPara::HomePath() { return PathFromUtf8(HomeFolder()); }

void TAppPara::SetAppPath(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  HomeFolder() = WithSeparator(Utf8OfPath((ec ? folder : absolute).lexically_normal()));
}

}  // namespace vantrel
