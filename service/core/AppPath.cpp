/*
 * Keeps the home folder as one string that ends in a slash, so file names can be appended
 * directly. It starts as the executable's folder on first use and is replaced by SetAppPath.
 */
#include "service/core/AppPath.h"

#include <system_error>

#include "service/core/os/ServiceRegistration.h"

namespace vantrel {

namespace {

std::string WithSeparator(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

std::string& HomeFolder() {
  static std::string home = WithSeparator(TAppPara::ExecutableFolder().string());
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

void TAppPara::SetAppPath(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  // If absolute fails, the folder is used as given; /opt/a/../b is stored as /opt/b/.
  HomeFolder() = WithSeparator((ec ? folder : absolute).lexically_normal().string());
}

}  // namespace vantrel
