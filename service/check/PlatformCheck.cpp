/*
 * Tests the two links to the platform and turns each result into report items. The heartbeat is
 * posted first, and its answer also supplies the time that the clock is compared with, so the
 * clock can only be judged once the heartbeat is accepted. The WebSocket test runs a real client
 * on its own thread; its callbacks and the waiting caller share one small locked state, which has
 * to outlive the client.
 */
#include "service/check/PlatformCheck.h"

#include <cmath>

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Mutex.h"
#include "service/core/Utilities.h"
#include "service/platform/PlatformHttp.h"
#include "service/platform/WebSocketClient.h"
#include "service/protocol/JsonRead.h"

namespace vantrel::check {

namespace {

constexpr std::size_t kShownReplyBytes = 200;

// Keeps long replies from flooding a one-line item. The cut is by bytes, so it can split a
// multi-byte character.
std::string Shortened(const std::string& text) {
  return text.size() <= kShownReplyBytes ? text : text.substr(0, kShownReplyBytes) + "...";
}

}  // namespace

// Passes when no time was sent, since there is nothing to compare; a text that does not parse
// fails. Otherwise the two local times are subtracted, so both are taken to be in the same time
// zone.
TCheckItem ClockItem(const std::string& sysTime, TClock::WallTime now) {
  TCheckItem item{"clock", false, {}};
  if (sysTime.empty()) {
    item.ok = true;
    item.text = "not compared: the platform's heartbeat carries no time (sysTime)";
    return item;
  }
  const auto given = ParseLocalTime(sysTime);
  if (!given) {
    item.text = fmt::format("the platform's time \"{}\" is not a time", Shortened(sysTime));
    return item;
  }
  const TLocalTime here = ToLocalTime(now);
  // Positive when this machine is ahead; the sign picks the wording below, and only the size is
  // held against the tolerance.
  const std::int64_t apartMs = LocalMilliseconds(here) - LocalMilliseconds(*given);
  // Whole seconds, rounded down: 60,900 ms apart becomes 60 and still passes a tolerance of 60,
  // while 61,000 ms becomes 61 and fails.
  const std::int64_t apartS = (apartMs < 0 ? -apartMs : apartMs) / 1000;
  const std::string times = fmt::format("platform {}, this machine {}", FormatDateTime(*given), FormatDateTime(here));
  if (apartS > kClockTolerance.count()) {
    item.text = fmt::format("this machine's clock is {} s {} the platform's ({})", apartS,
                            apartMs > 0 ? "ahead of" : "behind", times);
  } else {
    item.ok = true;
    item.text = fmt::format("within {} s of the platform's ({})", apartS, times);
  }
  return item;
}

// Goes from no answer, to not JSON, to refused, to accepted, and stops at the first that applies.
// Each early return adds a failed clock item as well, so a reader of the report finds both names
// whichever step ended the check.
void CheckHeartbeat(const TRunPara& para, TCheckReport& report, const TClock& clock) {
  TJson body = TJson::object();
  body["preposeCode"] = para.sPlat_SN;
  const std::string url = RedactUrl(para.sPlat_URL);
  const THttpOutcome outcome =
      PostJsonOutcome(para.sPlat_URL, "/v1/hearter", body.dump(-1, ' ', false, TJson::error_handler_t::replace),
                      {para.sTLS_CAFile, para.bTLS_Verify}, para.sPlat_Proxy);
  // Without an answer the body holds the error text, not a reply; a certificate problem is told
  // apart from a plain connection failure because its remedy is different.
  if (!outcome.answered) {
    const std::string text = !outcome.tlsProblem.empty()
                                 ? fmt::format("{}: certificate refused: {} ({})", url, outcome.tlsProblem, outcome.body)
                                 : fmt::format("{} does not answer: {}", url, outcome.body);
    report.Add("platform_https", false, text);
    report.Add("clock", false, "not compared: the heartbeat has no answer");
    return;
  }
  const auto reply = ParseJson(outcome.body);
  if (!reply || !reply->is_object()) {
    report.Add("platform_https", false,
               fmt::format("{} answers the heartbeat with something that is not JSON (HTTP status {}): {}", url,
                           outcome.status, Shortened(outcome.body)));
    report.Add("clock", false, "not compared: the heartbeat's answer is not JSON");
    return;
  }
  // A reply without a code gets "-9999" and so counts as a refusal. The HTTP status is not looked
  // at here; the code inside the JSON decides.
  const std::string code = JsonText(*reply, "code", "-9999");
  if (code != "200") {
    report.Add("platform_https", false,
               fmt::format("the platform refuses the heartbeat for prepose code \"{}\" (code {}: {})", para.sPlat_SN,
                           code, Shortened(JsonText(*reply, "msg"))));
    report.Add("clock", false, "not compared: the heartbeat was refused");
    return;
  }
  report.Add("platform_https", true,
             fmt::format("{} answers the heartbeat for prepose code \"{}\"", url, para.sPlat_SN));
  // A missing "data" member gives an empty time, which ClockItem passes as not compared.
  const TJson* data = JsonMember(*reply, "data");
  report.items.push_back(ClockItem(data != nullptr ? JsonText(*data, "sysTime") : std::string(), clock.Now()));
}

void CheckWebSocket(const TRunPara& para, TCheckReport& report, std::chrono::milliseconds wsTimeout, TClock& clock) {
  // Written by the client's callbacks and read by this function. It is declared before the
  // client's block so that the callbacks' references stay valid until the client is gone.
  struct TOutcome {
    TMutex lock;
    TCondition changed;
    bool connected GUARDED_BY(lock) = false;
    std::string failure GUARDED_BY(lock);
  } outcome;
  TWebSocket::TOptions options;
  options.url = para.sWS_Url;
  options.platSN = para.sPlat_SN;
  options.tls = {para.sTLS_CAFile, para.bTLS_Verify};
  options.proxy = para.sWS_Proxy;
  options.timeout = wsTimeout;
  options.announce = false;
  options.onConnected = [&outcome] {
    TLockGuard held(outcome.lock);
    outcome.connected = true;
    outcome.changed.NotifyAll();
  };
  options.onFailure = [&outcome](const std::string& why) {
    TLockGuard held(outcome.lock);
    if (outcome.failure.empty()) outcome.failure = why.empty() ? std::string("the connection failed") : why;
    outcome.changed.NotifyAll();
  };
  {
    // The client lives in its own block so that its destructor runs before the outcome is read.
    TWebSocket client(std::move(options), clock);
    client.Start();
    TUniqueLock held(outcome.lock);
    // The client bounds each step by wsTimeout; this wait has its own deadline beside it.
    outcome.changed.WaitFor(
        outcome.lock, wsTimeout * 2 + std::chrono::seconds(1),
        [&outcome]() REQUIRES(outcome.lock) { return outcome.connected || !outcome.failure.empty(); });
    // Released before Stop, since a callback on the client's thread may be waiting for this lock,
    // and joining that thread while holding it would deadlock.
    held.Unlock();
    client.Stop();
  }  // the client's thread is joined here, before the state above goes
  TLockGuard held(outcome.lock);  // no other thread is left to take it: only for the analysis
  const std::string url = RedactUrl(para.sWS_Url);
  // Tested first, so a failure reported after a successful connection, for instance while
  // stopping, does not turn the item into a failed one.
  if (outcome.connected) {
    report.Add("websocket", true, fmt::format("the WebSocket upgrade at {} succeeds", url));
  } else if (!outcome.failure.empty()) {
    report.Add("websocket", false, fmt::format("the WebSocket at {} fails: {}", url, outcome.failure));
  } else {
    report.Add("websocket", false, fmt::format("the WebSocket at {} did not connect within {} ms", url,
                                               (wsTimeout * 2 + std::chrono::seconds(1)).count()));
  }
}

}  // namespace vantrel::check
