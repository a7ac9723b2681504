// TAppPara / TFilePath: the service's home folder (the folder of its executable unless the command
// line or VANTREL_HOME names another) and the files found there. SetAppPath is called once by main
// before any other thread starts; the getters may then be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

class TAppPara {
 public:
  // The home folder, with a trailing separator, in UTF-8.
  static std::string AppPath();
  // The same folder as a path (UTF-16 on Windows): the one to open files below.
  static std::filesystem::path HomePath();
  static void SetAppPath(const std::filesystem::path& folder);
  // The folder of the running executable.
  static std::filesystem::path ExecutableFolder();
};

class TFilePath : public TAppPara {
 public:
  static std::filesystem::path IniFile() { return HomePath() / "Config.INI"; }
};

}  // namespace vantrel
