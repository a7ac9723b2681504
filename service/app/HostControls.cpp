/*
 * Builds the four control handlers from a host and a stop function.
 */
#include "service/app/HostControls.h"

#include <utility>

namespace vantrel {

TControlHandlers HostControlHandlers(TServiceHost& host, std::function<void()> requestStop) {
  TControlHandlers handlers;
  handlers.stop = requestStop;
  handlers.pause = [&host] { host.ServicePause(); };
  handlers.resume = [&host] { host.ServiceContinue(); };
  // The move must stay after the copy into handlers.stop, which would otherwise be made from a
  // moved-from function.
  handlers.shutdown = [&host, stop = std::move(requestStop)] {
    host.ServiceShutdown();
    stop();
  };
  return handlers;
}

}  // namespace vantrel
