#include "service/core/os/CommandLine.h"

#include <cstdlib>

namespace vantrel::os {

TUtf8Arguments::TUtf8Arguments(int argc, char** argv) : fTexts(argv, argv + argc) {
  for (auto& text : fTexts) fPointers.push_back(text.data());
  fPointers.push_back(nullptr);
}

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vantrel::os
