#include "service/core/os/CommandLine.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "service/core/os/WinText.h"

namespace vantrel::os {

TUtf8Arguments::TUtf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide != nullptr && count == argc) {
    for (int i = 0; i < count; ++i) fTexts.push_back(Utf8(wide[i]));
  } else {
    fTexts.assign(argv, argv + argc);  // the runtime split it otherwise: its own (narrow) words
  }
  if (wide != nullptr) ::LocalFree(wide);
  for (auto& text : fTexts) fPointers.push_back(text.data());
  fPointers.push_back(nullptr);
}

std::string EnvironmentText(const char* name) {
  const wchar_t* value = _wgetenv(Wide(name).c_str());
  return value != nullptr ? Utf8(value) : std::string();
}

}  // namespace vantrel::os
