// The platform link behind a real proxy: the WebSocket (wss:// and ws://) and the HTTPS calls
// through tinyproxy on loopback to platform-sim over TLS with the test CA; the proxy named in the
// setting or taken from the environment, no_proxy and "direct" honoured, a proxy that refuses or
// asks for credentials named in one clear line, the platform's certificate still checked against
// the platform's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "service/core/ServiceLogs.h"
#include "service/platform/PlatformHttp.h"
#include "service/platform/WebSocketClient.h"
#include "tests/platform/PlatformSimProcess.h"
#include "tests/platform/TinyproxyProcess.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kProxiedAnnouncement = R"({"action":"10002","preposeCode":"P2001"})";

class ProxyRouteTest : public ::testing::Test {
 protected:
  ProxyRouteTest() {
    TLogOptions options;
    options.folder = fDir / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
    // The proxy variables of whoever runs the test play no part, and are put back afterwards.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"}) SetEnv(name, "");
  }
  ~ProxyRouteTest() override {
    for (const auto& [name, value] : fSavedEnv) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets (or, with an empty value, removes) a variable of the environment for this test.
  void SetEnv(const std::string& name, const std::string& value) {
    if (!fSavedEnv.contains(name)) {
      const char* old = std::getenv(name.c_str());
      fSavedEnv[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  static std::unique_ptr<TPlatformSim> TlsSim(const std::string& cert = "server") {
    const std::string& ca = TestCaDir();
    return std::make_unique<TPlatformSim>(
        std::vector<std::string>{"--cert", ca + "/" + cert + ".pem", "--key", ca + "/" + cert + ".key"});
  }
  static std::string HttpsBase(const TPlatformSim& sim) { return "https://127.0.0.1:" + std::to_string(sim.Port()); }
  static TTlsSettings Tls() { return {TestCaDir() + "/ca.pem", true}; }
  std::unique_ptr<TWebSocket> Client(const TPlatformSim& sim, const std::string& proxy, bool tls = true) {
    TWebSocket::TOptions o;
    o.url = (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(sim.Port()) + "/ws";
    o.platSN = "P2001";
    o.tls = Tls();
    o.proxy = proxy;
    o.timeout = std::chrono::milliseconds(3000);
    o.watchdog = std::chrono::milliseconds(300);
    return std::make_unique<TWebSocket>(std::move(o), SystemClock());
  }
  // Starts a client and waits for its announcement to reach the platform.
  void ConnectsThrough(const TPlatformSim& sim, const std::string& proxy, bool tls = true) {
    auto ws = Client(sim, proxy, tls);
    ws->Start();
    EXPECT_TRUE(Eventually([&] {
      const auto got = sim.WsReceived();
      return std::find(got.begin(), got.end(), kProxiedAnnouncement) != got.end();
    })) << ::testing::PrintToString(Log("WS"));
  }
  std::vector<std::string> Log(const std::string& name) {
    fLogs->FlushAll();
    return ReadLogTexts(fDir / "log" / (name + ".log"));
  }
  bool AnyLine(const std::string& log, const std::string& part) {
    const auto lines = Log(log);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  static std::size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  static std::string Connect(const TPlatformSim& sim) {
    return "CONNECT 127.0.0.1:" + std::to_string(sim.Port()) + " HTTP/1.1";
  }
  static int CodeOf(const std::string& reply) {
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_object() && parsed.contains("code") && parsed["code"].is_number() ? parsed["code"].get<int>() : -1;
  }

  TTempDir fDir;
  std::unique_ptr<TServiceLogs> fLogs;
  std::map<std::string, std::optional<std::string>> fSavedEnv;
};

TEST_F(ProxyRouteTest, WssAndHttpsGoThroughTheConfiguredProxyWithThePlatformsCertificateChecked) {
  TTinyproxy proxy;
  auto sim = TlsSim();
  ConnectsThrough(*sim, proxy.Url());
  EXPECT_THAT(proxy.Requests(), Contains(Connect(*sim)));
  EXPECT_THAT(Log("WS"), Contains("WS代理-" + proxy.Url() + " ([WS] Proxy)"));
  EXPECT_THAT(Log("WS"), Contains("WS连接-127.0.0.1:" + std::to_string(proxy.Port())));

  EXPECT_EQ(CodeOf(PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls(), proxy.Url())), 200);
  EXPECT_EQ(CountWith(proxy.Requests(), Connect(*sim)), 2u);
  EXPECT_THAT(Log("SYS"), Contains("[HTTP]代理 - " + proxy.Url() + " ([PLAT] Proxy)"));

  // A platform whose certificate is for another name is refused through the tunnel as it is
  // directly: the certificate is checked against the platform's name, not the proxy's.
  auto other = TlsSim("other");
  const std::size_t before = Log("WS").size();
  auto ws = Client(*other, proxy.Url());
  ws->Start();
  EXPECT_TRUE(Eventually([&] {
    const auto lines = Log("WS");
    return CountWith({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()},
                     "certificate verify failed (IP address mismatch)") >= 1;
  })) << ::testing::PrintToString(Log("WS"));
  EXPECT_THAT(proxy.Requests(), Contains(Connect(*other)));
  EXPECT_TRUE(other->WsReceived().empty());
  EXPECT_TRUE(PostJson(HttpsBase(*other), "/v1/doMeterReadingRecord", "[]", Tls(), proxy.Url()).starts_with("NetHttp Err"));
  EXPECT_TRUE(other->HttpBodies("/v1/doMeterReadingRecord").empty());
}

TEST_F(ProxyRouteTest, TheEnvironmentsProxyNoProxyAndTheDirectSetting) {
  TTinyproxy proxy;
  TTinyproxy refusing({"ConnectPort 443"});
  auto sim = TlsSim();
  SetEnv("https_proxy", proxy.Url());
  ConnectsThrough(*sim, "");
  EXPECT_THAT(Log("WS"), Contains("WS代理-" + proxy.Url() + " (https_proxy)"));
  EXPECT_EQ(CodeOf(PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls())), 200);
  EXPECT_EQ(CountWith(proxy.Requests(), Connect(*sim)), 2u);
  EXPECT_THAT(Log("SYS"), Contains("[HTTP]代理 - " + proxy.Url() + " (https_proxy)"));

  // no_proxy exempts the platform: straight to it, past a proxy that would refuse.
  SetEnv("https_proxy", refusing.Url());
  SetEnv("no_proxy", "localhost, 127.0.0.0/8");
  auto exempt = TlsSim();
  ConnectsThrough(*exempt, "");
  EXPECT_EQ(CodeOf(PostJson(HttpsBase(*exempt), "/v1/doMeterReadingRecord", "[]", Tls())), 200);
  EXPECT_THAT(Log("SYS"), Contains("[HTTP]代理 - direct (no_proxy)"));
  // "direct" in the setting wins over the environment.
  SetEnv("no_proxy", "");
  auto direct = TlsSim();
  ConnectsThrough(*direct, "direct");
  EXPECT_EQ(CodeOf(PostJson(HttpsBase(*direct), "/v1/doMeterReadingRecord", "[]", Tls(), "direct")), 200);
  EXPECT_THAT(Log("WS"), Contains("WS代理-direct ([WS] Proxy)"));
  EXPECT_TRUE(refusing.Requests().empty()) << ::testing::PrintToString(refusing.Requests());

  // A plain platform: http_proxy, also for ws://, which goes through a tunnel too.
  TPlatformSim plain;
  SetEnv("http_proxy", proxy.Url());
  ConnectsThrough(plain, "", false);
  EXPECT_THAT(proxy.Requests(), Contains(Connect(plain)));
  EXPECT_EQ(CodeOf(PostJson(plain.HttpBase(), "/v1/doMeterReadingRecord", "[]", {})), 200);
  EXPECT_THAT(proxy.Requests(), Contains("POST " + plain.HttpBase() + "/v1/doMeterReadingRecord HTTP/1.1"));
}

TEST_F(ProxyRouteTest, AProxyThatRefusesIsNamedWithItsStatusAndTheLinkIsTriedAgain) {
  TTinyproxy refusing({"ConnectPort 443"});
  auto sim = TlsSim();
  auto ws = Client(*sim, refusing.Url());
  ws->Start();
  const std::string line = "WSError - Err 127.0.0.1:" + std::to_string(refusing.Port()) + " [proxy " + refusing.Url() +
                           " refused the tunnel to 127.0.0.1:" + std::to_string(sim->Port()) + ": 403 Access violation]";
  EXPECT_TRUE(Eventually([&] { return CountWith(Log("WS"), line) >= 2; })) << ::testing::PrintToString(Log("WS"));
  EXPECT_THAT(Log("WS"), Contains("WS-看门狗运行"));
  EXPECT_FALSE(ws->Connected());
  EXPECT_TRUE(sim->WsReceived().empty());

  const std::string reply = PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls(), refusing.Url());
  EXPECT_THAT(reply, ::testing::StartsWith("NetHttp Err - "));
  EXPECT_THAT(reply, HasSubstr("403"));
  EXPECT_THAT(reply, ::testing::EndsWith("(through proxy " + refusing.Url() + ")"));
  EXPECT_THAT(Log("Business"), Contains("[HTTP]响应异常 - " + reply));
  EXPECT_TRUE(sim->HttpBodies("/v1/doMeterReadingRecord").empty());

  // A setting that names no usable proxy fails each attempt with its reason, and nothing goes direct.
  auto unusable = Client(*sim, "socks5://op:s3cr3t@127.0.0.1:1080");
  unusable->Start();
  EXPECT_TRUE(Eventually([&] {
    return AnyLine("WS", "WSError - Err[[WS] Proxy: only http:// proxies can be used, not socks5://***@127.0.0.1:1080]");
  })) << ::testing::PrintToString(Log("WS"));
  EXPECT_EQ(PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls(), "socks5://op:s3cr3t@127.0.0.1:1080"),
            "NetHttp Err - [PLAT] Proxy: only http:// proxies can be used, not socks5://***@127.0.0.1:1080");
  EXPECT_TRUE(sim->WsReceived().empty());
  for (const char* log : {"WS", "SYS", "Business"}) {
    for (const auto& l : Log(log)) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
  }
}

TEST_F(ProxyRouteTest, CredentialsGoAsBasicAuthenticationAndAreNeverLogged) {
  TTinyproxy guarded({"BasicAuth op s3cr3t"});
  auto sim = TlsSim();
  ConnectsThrough(*sim, guarded.Url("op:s3cr3t"));
  EXPECT_EQ(CodeOf(PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls(), guarded.Url("op:s3cr3t"))), 200);
  EXPECT_THAT(Log("WS"), Contains("WS代理-http://***@127.0.0.1:" + std::to_string(guarded.Port()) + " ([WS] Proxy)"));

  // tinyproxy answers wrong credentials with 401 (a 407 is the fake proxies' case, ProxyTunnelTest).
  auto refused = Client(*sim, guarded.Url("op:wr0ng"));
  refused->Start();
  EXPECT_TRUE(Eventually([&] {
    return AnyLine("WS", "[proxy http://***@127.0.0.1:" + std::to_string(guarded.Port()) + " refused the tunnel to 127.0.0.1:" +
                             std::to_string(sim->Port()) + ": 401 Unauthorized]");
  })) << ::testing::PrintToString(Log("WS"));
  const std::string reply = PostJson(HttpsBase(*sim), "/v1/doMeterReadingRecord", "[]", Tls(), guarded.Url("op:wr0ng"));
  EXPECT_EQ(reply, "NetHttp Err - CONNECT tunnel failed, response 401 (through proxy http://***@127.0.0.1:" +
                       std::to_string(guarded.Port()) + ")");
  EXPECT_EQ(sim->HttpBodies("/v1/doMeterReadingRecord").size(), 1u);
  for (const char* log : {"WS", "SYS", "Business"}) {
    for (const auto& l : Log(log)) {
      EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
      EXPECT_EQ(l.find("wr0ng"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace vantrel::test
