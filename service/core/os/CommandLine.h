// The program's command line and environment as UTF-8, whatever the system's code page: POSIX hands
// them over as they are; on Windows main's narrow arguments went through the ANSI code page (a
// Chinese --home lost), so they are taken again from the wide command line. Called by main before
// any other thread starts.
#pragma once

#include <string>
#include <vector>

namespace vantrel::os {

// argv in UTF-8, laid out as main's own (argc, argv) for the command-line parser.
class TUtf8Arguments {
 public:
  TUtf8Arguments(int argc, char** argv);
  TUtf8Arguments(const TUtf8Arguments&) = delete;
  TUtf8Arguments& operator=(const TUtf8Arguments&) = delete;

  int Count() const { return static_cast<int>(fTexts.size()); }
  char** Values() { return fPointers.data(); }

 private:
  std::vector<std::string> fTexts;
  std::vector<char*> fPointers;  // into fTexts, then a null pointer
};

// An environment variable in UTF-8; empty when it is not set.
std::string EnvironmentText(const char* name);

}  // namespace vantrel::os
