/*
 * Computes the replies of the simulated platform as plain strings, with no networking of its own:
 * a connection's path or text comes in, a JSON body goes out. All three handlers work on one
 * TState. The control handler changes settings there, and the platform handler reads them on its
 * next request, so a test sets up behaviour first and then lets the service run into it.
 * Connections are reached through the callbacks in TState's client list, and the prepose code
 * noted from a WebSocket announcement decides where a later control-port send goes.
 */
#include "tools/platform-sim/State.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "tools/platform-sim/Load.h"

namespace platformsim {

namespace {

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A message's prepose code as text (a code of digits only travels as a JSON number).
template <typename TJsonValue>
std::string PreposeText(const TJsonValue& message) {
  // A text that failed to parse is not an object either, so it ends here as "no code". The
  // contains check must come first, because indexing a const object needs the key to exist.
  if (!message.is_object() || !message.contains("preposeCode")) return {};
  const TJsonValue& code = message["preposeCode"];
  if (code.is_string()) return code.template get<std::string>();
  // The number 17 becomes "17", equal to the string form, so both spellings match in /send. Other
  // types count as no code.
  return code.is_number() ? code.dump() : std::string();
}

}  // namespace

std::string HandlePlatform(TState& st, const std::string& path, const std::string& body) {
  if (st.record) st.httpReceived.push_back({{"path", path}, {"body", body}});
  // Skips are used up before failures: with skip 2 and count 1, two requests are answered
  // normally, the third gets the reply and the fourth is normal again. A failed request returns
  // before the counting further down.
  if (auto f = st.failures.find(path); f != st.failures.end() && f->second.count > 0) {
    if (f->second.skip > 0) {
      --f->second.skip;
    } else {
      --f->second.count;
      return f->second.reply;
    }
  }
  if (path == "/v1/hearter") {
    if (st.heartbeat) return st.heartbeat->dump();
    return json{{"code", 200},     {"msg", "成功"},      {"intermeterreadval", 60}, {"updateeletime", 180},
                {"jumpcleartime", 180}, {"data", {{"sysTime", Now()}}}}
        .dump();
  }
  if (path == "/v1/doMeterReadingRecord") {
    const json readings = json::parse(body, nullptr, false);
    // Counted even when the body does not parse; only the readings need an array.
    ++st.demo.submissions;
    if (readings.is_array()) st.demo.readingsSubmitted += readings.size();
    return R"({"code":200,"msg":"成功"})";
  }
  if (path == kDeviceListPath) {
    const json request = json::parse(body, nullptr, false);
    const std::int64_t page = request.is_object() ? request.value("page", std::int64_t{1}) : 1;
    // At least 1, since the page count divides by it.
    const std::int64_t limit = std::max<std::int64_t>(1, request.is_object() ? request.value("limit", 200) : 200);
    const auto total = static_cast<std::int64_t>(st.meters.size());
    // Rounds up: 401 meters at 200 a page give 600 / 200 = 3 pages, and an empty list gives 0.
    const std::int64_t listPages = (total + limit - 1) / limit;
    // With 3 pages, page 4 serves page 1 and page 5 serves page 2. The listPages check keeps an
    // empty list from a modulo by zero.
    const std::int64_t served = st.paging.repeat && listPages > 0 && page > listPages ? (page - 1) % listPages + 1 : page;
    json records = json::array();
    // A page of 0 or less starts at a negative index and a page past the end starts at or beyond
    // total, so both come out empty.
    for (std::int64_t i = (served - 1) * limit; i >= 0 && i < total && i < served * limit; ++i) {
      records.push_back(st.meters[static_cast<std::size_t>(i)]);
    }
    std::int64_t pages = listPages;
    // The claims follow the page asked for, not the one served, so they stay ahead of the reader:
    // page 7 claims 8 pages with OneMore and 70 with Rising. The total stays true in every case.
    switch (st.paging.claim) {
      case TState::TPaging::TClaim::List: break;
      case TState::TPaging::TClaim::OneMore: pages = page + 1; break;
      case TState::TPaging::TClaim::Rising: pages = page * 10; break;
      case TState::TPaging::TClaim::Fixed: pages = st.paging.fixed; break;
    }
    return json{{"code", 200}, {"msg", "成功"}, {"data", {{"records", records}, {"pages", pages}, {"total", total}}}}
        .dump();
  }
  return R"({"code":404,"msg":"no such path"})";
}

std::string HandleControl(TState& st, const std::string& path, const std::string& body) {
  if (path == "/state") {
    return json{{"ws", st.wsReceived}, {"http", st.httpReceived}, {"connections", st.clients.size()}}.dump();
  }
  if (path == "/send") {
    // Like the platform, a command goes to the service that announced its prepose code; when no
    // connection announced it (or the text names none), to every connection.
    // Parsed as plain JSON (members in a std::map) for its prepose code alone: an ordered object
    // copies its members when it grows, recursively, and the tests of deep texts send a command
    // nested 50,000 deep through here.
    const std::string prepose = PreposeText(nlohmann::json::parse(body, nullptr, false));
    // Several connections may have announced the same code; each of them gets the command.
    const bool routed = !prepose.empty() && std::any_of(st.clients.begin(), st.clients.end(),
                                                          [&](const auto& c) { return c.prepose == prepose; });
    std::size_t sent = 0;
    for (auto& c : st.clients) {
      if (routed && c.prepose != prepose) continue;
      c.send(body);
      ++sent;
    }
    return json{{"sent", sent}}.dump();
  }
  if (path == "/send-filled") {
    // {"fill":"x","count":N[,"template":T,"times":K]}: a text of N copies of the character to every
    // client, for texts larger than a control request may carry; with a template, the template with
    // "@FILL@" replaced by those characters and "@N@" by the text's number (0, 1, ...), K times.
    const json f = json::parse(body, nullptr, false);
    if (!f.is_object()) return R"({"error":"body must be an object"})";
    const std::string fill = f.value("fill", std::string("x"));
    // Only the first character of fill is used.
    const std::string filled(f.value("count", std::size_t{0}), fill.empty() ? 'x' : fill[0]);
    const std::string pattern = f.value("template", std::string("@FILL@"));
    const std::size_t times = std::min<std::size_t>(f.value("times", std::size_t{1}), 100000);
    const auto replaced = [](std::string text, const std::string& mark, const std::string& by) {
      // The search goes on behind the inserted text, so a replacement that contains the mark is
      // not replaced again.
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
      }
      return text;
    };
    for (std::size_t i = 0; i < times; ++i) {
      // The number goes in first, while the text is still as short as the template.
      const std::string text = replaced(replaced(pattern, "@N@", std::to_string(i)), "@FILL@", filled);
      for (auto& c : st.clients) c.send(text);
    }
    // Counts texts, not connections: 2 clients and 3 times give 6.
    return json{{"sent", st.clients.size() * times}}.dump();
  }
  if (path == "/drop") {
    const auto n = st.clients.size();
    for (auto& c : st.clients) c.close();
    return json{{"dropped", n}}.dump();
  }
  if (path == "/cut") {
    const auto n = st.clients.size();
    for (auto& c : st.clients) c.cut();
    return json{{"cut", n}}.dump();
  }
  if (path == "/fail") {
    const json f = json::parse(body, nullptr, false);
    if (!f.is_object()) return R"({"error":"body must be an object"})";
    // Replaces whatever was left of an earlier setting for this path; a count of 0 turns its
    // failures off.
    st.failures[f.value("path", "")] = {f.value("skip", 0), f.value("count", 1),
                                        f.value("reply", std::string(R"({"code":"500"})"))};
    return R"({"ok":true})";
  }
  if (path == "/meters") {
    const json m = json::parse(body, nullptr, false);
    if (!m.is_array()) return R"({"error":"body must be an array"})";
    st.meters = m;
    return R"({"ok":true})";
  }
  if (path == "/pages") {
    // {"claim":"list"|"one-more"|"rising"|N,"repeat":bool}
    const json p = json::parse(body, nullptr, false);
    if (!p.is_object()) return R"({"error":"body must be an object"})";
    const json claim = p.value("claim", json("list"));
    // Filled aside and stored only once the claim is accepted, so a refused request leaves the old
    // paging in force. Members left out go back to their defaults, so {} restores normal paging.
    TState::TPaging paging{.repeat = p.value("repeat", false)};
    if (claim.is_number_integer()) {
      paging.claim = TState::TPaging::TClaim::Fixed;
      paging.fixed = claim.get<std::int64_t>();
    } else if (claim == "one-more") {
      paging.claim = TState::TPaging::TClaim::OneMore;
    } else if (claim == "rising") {
      paging.claim = TState::TPaging::TClaim::Rising;
    } else if (claim != "list") {
      return R"({"error":"claim: list, one-more, rising or a number"})";
    }
    st.paging = paging;
    return R"({"ok":true})";
  }
  if (path == "/page-delay") {
    // {"ms":N}
    const json d = json::parse(body, nullptr, false);
    if (!d.is_object() || !d.contains("ms") || !d["ms"].is_number_integer()) return R"({"error":"body: {\"ms\":N}"})";
    // Out-of-range values are clamped, not refused: -5 becomes 0. The delay is only stored here;
    // HandlePlatform does not wait.
    st.pageDelay = std::chrono::milliseconds(std::clamp(d["ms"].get<std::int64_t>(), std::int64_t{0}, kMaxPageDelayMs));
    return R"({"ok":true})";
  }
  if (path == "/heartbeat") {
    const json h = json::parse(body, nullptr, false);
    if (h.is_discarded()) return R"({"error":"body must be JSON"})";
    // Stays in force through /reset.
    st.heartbeat = h;
    return R"({"ok":true})";
  }
  if (path == "/load") {
    // {"rate":R,"seconds":S,"drain":D,"order":"list"|"spread","count":N}: starts a load run (load mode only);
    // values not given stay as the options set them.
    if (!st.load.enabled) return "{\"error\":\"not in load mode: no --load-rate\"}";
    // Asked covers the time before running is set, so a second request cannot change the values of
    // a run about to start.
    if (st.load.running || st.load.asked) return R"({"error":"a load run is going on"})";
    const json f = json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!f.is_object()) return R"({"error":"body must be an object"})";
    // Rate, seconds and drain fall back to what the state holds, which an earlier request may have
    // set; order and count fall back to fixed defaults.
    st.load.rate = std::clamp(f.value("rate", st.load.rate), 0.1, 100000.0);
    st.load.seconds = std::clamp(f.value("seconds", st.load.seconds), 0.1, 86400.0);
    st.load.drain = std::clamp(f.value("drain", st.load.drain), 0.0, 600.0);
    st.load.inOrder = f.value("order", std::string("spread")) == "list";
    st.load.count = f.value("count", std::uint64_t{0});
    st.load.asked = true;
    return R"({"ok":true})";
  }
  if (path == "/load-result") {
    return json{{"running", st.load.running || st.load.asked}, {"result", st.load.result}}.dump();
  }
  if (path == "/reset") {
    // Clears only the recordings and the failures; meters, paging, page delay, heartbeat and
    // counters stay.
    st.wsReceived = json::array();
    st.httpReceived = json::array();
    st.failures.clear();
    return R"({"ok":true})";
  }
  return R"({"error":"no such control"})";
}

std::optional<std::string> HandleWebSocketText(TState& st, const std::string& text, TState::TClient& from) {
  if (st.record) st.wsReceived.push_back(text);
  // An empty run id would be a prefix of every action, hence the second check.
  if (st.load.running && !st.load.runId.empty()) {
    // A reply to a load run's command starts {"action":"LOAD-...","code":N: matched without parsing
    // the whole text (a data set is over 1 KB), so that the platform's side is not what limits a run.
    constexpr std::string_view head = R"({"action":")";
    if (text.starts_with(head) && std::string_view(text).substr(head.size()).starts_with(st.load.runId)) {
      const std::size_t end = text.find('"', head.size());
      if (end != std::string::npos) {
        const std::string action = text.substr(head.size(), end - head.size());
        // The code must directly follow the action, and the closing comma keeps 2001 from passing
        // as 200.
        const bool ok = std::string_view(text).substr(end).starts_with(R"(","code":200,)");
        NoteLoadReply(st, action, ok);
        return std::nullopt;
      }
    }
  }
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const std::string action = message.is_object() && message["action"].is_string() ? message["action"].get<std::string>() : "";
  if (action.starts_with("DEMO-") && message.contains("code")) {
    if (message["code"] == 200) {
      ++st.demo.ok;
    } else {
      ++st.demo.refused;
    }
  }
  // Catches replies laid out differently, for example with spaces or another member order. None is
  // noted twice, since the quick match above returns.
  if (st.load.running && !st.load.runId.empty() && action.starts_with(st.load.runId)) {
    NoteLoadReply(st, action, message.contains("code") && message["code"] == 200);
  }
  if (action != "10002" && action != "10003") return std::nullopt;
  // An announcement without a code clears the earlier one, and the client then gets only commands
  // sent to every connection.
  if (action == "10002") from.prepose = PreposeText(message);
  return json{{"action", action}, {"code", 200}, {"msg", "成功"}}.dump();
}

}  // namespace platformsim
