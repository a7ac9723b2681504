// soak-control: the soak script's helper for what bash cannot do on its own (a fresh Debian has
// no curl CLI or JSON tool):
//   soak-control post PORT PATH [BODY]     POST BODY (default {}) to http://127.0.0.1:PORT/PATH and
//                                          print the reply body (exit 1 when the request fails)
//   soak-control verify STATE SENT [--count-only]
//       STATE: platform-sim's /state; SENT: one line per command sent, tab-separated:
//       action, command code, meter, road mask (0811) or "-", expected code, expected msg, and
//       optionally the balance a 0811 reply of that meter carries. Code "*": a success or one of
//       the msgs given, separated by "|" ("*": any). Checks that every command got exactly one reply with its action, the
//       expected code and msg, and for code 200 a data object that answers that very command (and,
//       with the balance, comes from that meter); prints a summary and exits 1
//       on any failure. --count-only prints "ANSWERED SENT" and exits 0.
//   soak-control replies STATE ACTION      every WebSocket text platform-sim received whose "action"
//                                          is ACTION, exactly as received, one per line
//   soak-control bodies STATE PATH         every HTTP body platform-sim received on PATH, one per line
//   soak-control readings STATE            every reading submitted to /v1/doMeterReadingRecord, one
//                                          per line: submission number, meter, readTime (tab-separated)
#include <curl/curl.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int Post(const std::string& port, const std::string& path, const std::string& body) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return 1;
  std::string reply;
  const std::string url = "http://127.0.0.1:" + port + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::cerr << "soak-control: POST " << url << " failed: " << curl_easy_strerror(rc) << "\n";
    return 1;
  }
  std::cout << reply << "\n";
  return 0;
}

struct TSent {
  std::string action, command, meter, road, code, msg;
  std::string balance;  // optional: the balance a 0811 reply of this meter carries
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What is wrong with the data of a successful reply to `sent`, or "".
std::string CheckData(const TSent& sent, const json& reply) {
  if (!reply.contains("data") || !reply["data"].is_object()) return "no data object";
  const json& d = reply["data"];
  if (d.value("command", "") != Upper(sent.command)) {
    return "data answers command " + d.value("command", std::string("?")) + ", not " + sent.command;
  }
  const std::string c = Upper(sent.command);
  auto stateBits = [&]() -> std::string {
    const std::string s = d.value("deviceState", "");
    if (s.size() != 16 || s.find_first_not_of("01") != std::string::npos) return "deviceState is not 16 bits";
    // The peer opens the relay (bit 0 clear) on 211C and closes it on 221C.
    if (c == "211C" && s.back() != '0') return "relay not open after 211C";
    if (c == "221C" && s.back() != '1') return "relay not closed after 221C";
    return "";
  };
  if (c == "0311") {
    const std::string t = d.value("deviceTime", "");
    return t.size() == 19 && t[4] == '-' && t[13] == ':' ? "" : "deviceTime missing or malformed";
  }
  if (c == "0811") {
    if (!d.contains("list") || !d["list"].is_array()) return "no list";
    std::vector<int> roads;
    for (std::size_t i = 0; i < sent.road.size(); ++i) {
      if (sent.road[i] == '1') roads.push_back(static_cast<int>(i) + 1);
    }
    if (d["list"].size() != roads.size()) return "list has " + std::to_string(d["list"].size()) + " roads";
    for (std::size_t i = 0; i < roads.size(); ++i) {
      if (d["list"][i].value("road", -9) != roads[i]) return "road numbers do not follow the mask";
    }
    if (!d.contains("elecZA") || !d.contains("balanceA")) return "totals missing";
    if (!sent.balance.empty()) {
      // The balance tells the meters apart (meter-sim --balance-from-serial): another meter's data
      // carry another balance.
      const json& b = d["balanceA"];
      const double got = b.is_number() ? b.get<double>() : b.is_string() ? std::atof(b.get<std::string>().c_str()) : -1;
      if (std::fabs(got - std::atof(sent.balance.c_str())) > 0.005) {
        return "balanceA " + b.dump() + " is not meter " + sent.meter + "'s " + sent.balance + ": another meter's data";
      }
    }
    return "";
  }
  if (c == "211C" || c == "221C" || c == "6414" || c == "6614") return stateBits();
  return "";
}

int Verify(const std::string& statePath, const std::string& sentPath, bool countOnly) {
  std::ifstream stateFile(statePath);
  const json state = json::parse(stateFile, nullptr, false);
  if (!state.is_object() || !state.contains("ws")) {
    std::cerr << "soak-control: " << statePath << " is not platform-sim's state\n";
    return 2;
  }
  std::vector<TSent> sent;
  std::ifstream sentFile(sentPath);
  for (std::string line; std::getline(sentFile, line);) {
    const auto f = SplitTabs(line);
    if (f.size() < 6) continue;
    sent.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f.size() > 6 ? f[6] : ""});
  }
  std::map<std::string, std::vector<json>> replies;
  unsigned unparsable = 0, otherTexts = 0;
  for (const json& t : state["ws"]) {
    const json m = json::parse(t.get<std::string>(), nullptr, false);
    if (!m.is_object()) {
      ++unparsable;
      continue;
    }
    if (!m.contains("code")) {  // the service's announcement and heartbeat
      ++otherTexts;
      continue;
    }
    replies[m.value("action", "")].push_back(m);
  }
  unsigned answered = 0;
  for (const TSent& s : sent) answered += replies.count(s.action) != 0 ? 1 : 0;
  if (countOnly) {
    std::cout << answered << " " << sent.size() << "\n";
    return 0;
  }

  unsigned missing = 0, duplicated = 0, wrong = 0, shown = 0;
  std::map<std::string, unsigned> outcomes;  // "code msg" -> count
  std::map<std::string, bool> known;
  auto report = [&](const std::string& text) {
    if (++shown <= 40) std::cout << "  " << text << "\n";
  };
  for (const TSent& s : sent) {
    known[s.action] = true;
    const auto r = replies.find(s.action);
    if (r == replies.end()) {
      ++missing;
      report("NO REPLY: " + s.action + " " + s.command + " meter " + s.meter);
      continue;
    }
    if (r->second.size() != 1) {
      ++duplicated;
      std::string texts;
      for (const json& m : r->second) texts += " | " + m.dump();
      report(std::to_string(r->second.size()) + " REPLIES: " + s.action + " " + s.command + " meter " + s.meter + texts);
    }
    const json& reply = r->second.front();
    const std::string code = reply.contains("code") ? reply["code"].dump() : "?";
    const std::string msg = reply.value("msg", "");
    ++outcomes[s.command + " -> " + code + " " + msg];
    std::string problem;
    if (s.code == "*" && s.msg != "*" && code != "200" && ("|" + s.msg + "|").find("|" + msg + "|") == std::string::npos) {
      // Either a success (checked below) or one of these failures.
      problem = "expected 200 or " + s.msg + ", got " + code + " " + msg;
    } else if (s.code != "*" && (code != s.code || msg != s.msg)) {
      problem = "expected " + s.code + " " + s.msg + ", got " + code + " " + msg;
    } else if (code == "200") {
      problem = CheckData(s, reply);
    }
    if (!problem.empty()) {
      ++wrong;
      report("WRONG: " + s.action + " " + s.command + " meter " + s.meter + ": " + problem + " | " + reply.dump());
    }
  }
  unsigned unexpected = 0;
  for (const auto& [action, list] : replies) {
    if (known.count(action) == 0) {
      unexpected += static_cast<unsigned>(list.size());
      report("UNEXPECTED REPLY: " + list.front().dump());
    }
  }
  std::map<std::string, unsigned> httpPaths;
  if (state.contains("http")) {
    for (const json& h : state["http"]) ++httpPaths[h.value("path", "")];
  }

  std::cout << "commands sent=" << sent.size() << " answered=" << answered << " missing=" << missing
            << " duplicated=" << duplicated << " wrong=" << wrong << " unexpected=" << unexpected
            << " unparsable=" << unparsable << " (other service texts: " << otherTexts << ")\n";
  for (const auto& [outcome, n] : outcomes) std::cout << "  " << n << " x " << outcome << "\n";
  std::cout << "platform HTTP requests:";
  for (const auto& [path, n] : httpPaths) std::cout << " " << path << "=" << n;
  std::cout << "\n";
  const bool ok = !sent.empty() && missing == 0 && duplicated == 0 && wrong == 0 && unexpected == 0 && unparsable == 0;
  std::cout << (ok ? "verify: OK" : "verify: FAILED") << "\n";
  return ok ? 0 : 1;
}

// The texts of platform-sim's /state that match: WebSocket texts with the action (kind "replies")
// or HTTP bodies posted to the path (kind "bodies").
int Print(const std::string& statePath, const std::string& kind, const std::string& key) {
  std::ifstream stateFile(statePath);
  const json state = json::parse(stateFile, nullptr, false);
  if (!state.is_object()) {
    std::cerr << "soak-control: " << statePath << " is not platform-sim's state\n";
    return 2;
  }
  if (kind == "replies") {
    for (const auto& t : state.value("ws", json::array())) {
      if (!t.is_string()) continue;
      const json m = json::parse(t.get<std::string>(), nullptr, false);
      if (m.is_object() && m.value("action", json()).is_string() && m["action"] == key) {
        std::cout << t.get<std::string>() << "\n";
      }
    }
  } else {
    for (const auto& h : state.value("http", json::array())) {
      if (h.is_object() && h.value("path", "") == key) std::cout << h.value("body", "") << "\n";
    }
  }
  return 0;
}

// Every reading platform-sim received on /v1/doMeterReadingRecord: "SUBMISSION<TAB>SN<TAB>readTime",
// SUBMISSION counting the requests from 1.
int Readings(const std::string& statePath) {
  std::ifstream stateFile(statePath);
  const json state = json::parse(stateFile, nullptr, false);
  if (!state.is_object()) {
    std::cerr << "soak-control: " << statePath << " is not platform-sim's state\n";
    return 2;
  }
  unsigned submission = 0;
  for (const auto& h : state.value("http", json::array())) {
    if (!h.is_object() || h.value("path", "") != "/v1/doMeterReadingRecord") continue;
    ++submission;
    const json body = json::parse(h.value("body", ""), nullptr, false);
    if (!body.is_array()) continue;
    for (const json& r : body) {
      if (!r.is_object()) continue;
      const json& sn = r.value("electricDeviceNum", json());
      const std::string text = sn.is_string() ? sn.get<std::string>() : sn.dump();
      std::cout << submission << "\t" << text << "\t" << r.value("readTime", "") << "\n";
    }
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: soak-control post PORT PATH [BODY] | verify STATE SENT [--count-only]"
               " | replies STATE ACTION | bodies STATE PATH | readings STATE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  try {
    if (args[0] == "post" && (args.size() == 3 || args.size() == 4)) {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      const int rc = Post(args[1], args[2], args.size() == 4 ? args[3] : "{}");
      curl_global_cleanup();
      return rc;
    }
    if (args[0] == "readings" && args.size() == 2) return Readings(args[1]);
    if ((args[0] == "replies" || args[0] == "bodies") && args.size() == 3) return Print(args[1], args[0], args[2]);
    if (args[0] == "verify" && (args.size() == 3 || (args.size() == 4 && args[3] == "--count-only"))) {
      return Verify(args[1], args[2], args.size() == 4);
    }
  } catch (const std::exception& e) {
    std::cerr << "soak-control: " << e.what() << "\n";
    return 2;
  }
  return Usage();
}
