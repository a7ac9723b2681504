// A real HTTP proxy for one test: Debian's tinyproxy, run as a child in the foreground on
// 127.0.0.1 with a configuration file of the test's own in a temporary folder, on a port chosen as
// the scripts choose theirs (TestPorts.h), started again on new ports when its port was taken.
// Its log tells which requests it was asked for. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vantrel::test {

class TTinyproxy {
 public:
  // `extra`: further lines of the configuration ("ConnectPort 443" refuses every other port's
  // tunnel with 403; "BasicAuth user password" asks for credentials with 407). Throws when it does
  // not come up within 10 s.
  explicit TTinyproxy(const std::vector<std::string>& extra = {});
  ~TTinyproxy();
  TTinyproxy(const TTinyproxy&) = delete;
  TTinyproxy& operator=(const TTinyproxy&) = delete;

  int Port() const { return fPort; }
  // "http://127.0.0.1:PORT", with "user:password@" when given.
  std::string Url(const std::string& credentials = {}) const;
  // The request lines it received ("CONNECT host:port HTTP/1.1", "POST http://... HTTP/1.1"), from
  // its log.
  std::vector<std::string> Requests() const;

 private:
  bool Launch(const std::vector<std::string>& extra);
  void Stop();

  TTempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

}  // namespace vantrel::test
