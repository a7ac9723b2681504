#include "service/core/os/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vantrel::os {

namespace {

// One notification: the fixed assignments, then STATUS= on a line of its own. The variables are
// newline-separated, so a line break inside the status would end it early.
bool Notify(std::string_view assignments, std::string_view status) noexcept {
  try {
    std::string message(assignments);
    message += "STATUS=";
    for (const char c : status) message += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
    // sd_notify does nothing (and returns 0) when NOTIFY_SOCKET is not set. The variable is kept
    // so that every later report of this process reaches the manager too.
    return sd_notify(0, message.c_str()) > 0;
  } catch (...) {
    return false;  // out of memory: the report is only advice, the service goes on
  }
}

}  // namespace

bool NotifyServiceReady(std::string_view status) {
  return Notify("READY=1\n", status);
}

bool NotifyServiceStatus(std::string_view status) {
  return Notify("", status);
}

bool NotifyServiceStopping(std::string_view status) {
  return Notify("STOPPING=1\n", status);
}

// systemd knows these states from the process itself.
void UseServiceStatusHandle(std::intptr_t) {}
bool NotifyServiceStarting(unsigned) { return false; }
bool NotifyServicePaused(bool) { return false; }
bool NotifyServiceStopped(unsigned) { return false; }

}  // namespace vantrel::os
