/*
 * Runs the body directly and turns four signals into handler calls through an Asio signal set. The
 * constructor registers the signals and arms the first wait; handlers then run on whichever thread
 * runs the context.
 */
#include "service/os/ServiceControl.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace vantrel {

int RunService(const std::string&, const std::filesystem::path&, const std::function<int()>& body) { return body(); }

struct TControlWatch::TImpl {
  TImpl(boost::asio::io_context& context, TControlHandlers h) : signals(context, SIGINT, SIGTERM), handlers(std::move(h)) {
    signals.add(SIGUSR1);
    signals.add(SIGUSR2);
    Watch();
  }

  void Watch() {
    signals.async_wait([this](const boost::system::error_code& ec, int signal) {
      // Cancelling or destroying the set completes the wait with an error, and the handlers must
      // not be touched then.
      if (ec) return;
      if (signal == SIGUSR1) {
        handlers.pause();
      } else if (signal == SIGUSR2) {
        handlers.resume();
      } else {
        handlers.stop();
        return;
      }
      // A wait delivers one signal only, so it is armed again after pause and resume. The stop
      // branch returns before this, which is what ends delivery.
      Watch();
    });
  }

  boost::asio::signal_set signals;
  TControlHandlers handlers;
};

TControlWatch::TControlWatch(boost::asio::io_context& context, TControlHandlers handlers)
    : fImpl(std::make_unique<TImpl>(context, std::move(handlers))) {}

TControlWatch::~TControlWatch() = default;

void TControlWatch::Cancel() {
  boost::system::error_code ec;
  fImpl->signals.cancel(ec);
}

}  // namespace vantrel
