// How a proxy setting, the environment and Windows' lists become the route of a platform
// connection, and the texts of the CONNECT exchange: no network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "service/platform/ConnectExchange.h"
#include "service/platform/ProxySetting.h"

namespace vantrel::test {
namespace {

using TKind = TProxyChoice::TKind;

TEST(ProxySettingTest, ProxyUrlsAreReadOrRefusedWithoutTheirCredentials) {
  struct TCase {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
    const char* user;
    const char* password;
    const char* why;  // a part of the refusal
  };
  const TCase cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", "", "", ""},
      {"  http://proxy.corp.example:8080/  ", "proxy.corp.example", "8080", "", "", ""},
      {"HTTP://proxy", "proxy", "80", "", "", ""},
      {"proxy.corp:3128", "proxy.corp", "3128", "", "", ""},
      {"http://[::1]:3128", "::1", "3128", "", "", ""},
      {"http://op:p%40ss%3Aw@10.0.0.1:3128", "10.0.0.1", "3128", "op", "p@ss:w", ""},
      {"http://op@10.0.0.1:3128", "10.0.0.1", "3128", "op", "", ""},
      {"socks5://op:s3cr3t@10.0.0.1:1080", nullptr, "", "", "", "only http:// proxies can be used, not socks5://***@10.0.0.1:1080"},
      {"https://proxy:443", nullptr, "", "", "", "only http://"},
      {"http://proxy:3128/path", nullptr, "", "", "", "no path"},
      {"http://proxy:0", nullptr, "", "", "", "not a port"},
      {"http://proxy:65536", nullptr, "", "", "", "not a port"},
      {"http://proxy:", nullptr, "", "", "", "port is missing"},
      {"http://::1:3128", nullptr, "", "", "", "brackets"},
      {"http://[not-v6]:3128", nullptr, "", "", "", "IPv6"},
      {"http://op:s3cr3t%zz@proxy:3128", nullptr, "", "", "", "credentials are not well formed: http://***@proxy:3128"},
      {"http://pro xy:3128", nullptr, "", "", "", "not a proxy URL"},
      {"http://proxy\r\nX: y:3128", nullptr, "", "", "", "not a proxy URL"},
      {"http://@:3128", nullptr, "", "", "", "not a proxy host"},
      {"", nullptr, "", "", "", "no proxy named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto proxy = ParseProxyUrl(c.text, &why);
    if (c.host == nullptr) {
      EXPECT_FALSE(proxy.has_value());
      EXPECT_THAT(why, ::testing::HasSubstr(c.why));
      EXPECT_THAT(why, ::testing::Not(::testing::HasSubstr("s3cr3t")));
      continue;
    }
    ASSERT_TRUE(proxy.has_value()) << why;
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
  }
  const auto withCredentials = ParseProxyUrl("http://op:s3cr3t@[::1]:3128");
  ASSERT_TRUE(withCredentials.has_value());
  EXPECT_EQ(withCredentials->Text(), "http://***@[::1]:3128");
  EXPECT_EQ(withCredentials->Authority(), "[::1]:3128");
  EXPECT_EQ(ParseProxyUrl("proxy:3128")->Text(), "http://proxy:3128");
}

TEST(ProxySettingTest, NoProxyListsExemptNamesBelowThemAddressesAndNetworks) {
  struct TCase {
    const char* host;
    const char* list;
    bool exempt;
  };
  const TCase cases[] = {
      {"platform.example.com", "example.com", true},
      {"platform.example.com", ".example.com", true},
      {"platform.example.com", "*.example.com", true},
      {"example.com", ".example.com", true},
      {"PLATFORM.Example.COM.", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.cn", "example.com", false},
      {"platform.example.com", "other.org, example.com:443", true},
      {"platform.example.com", "other.org example.com", true},
      {"anything", "*", true},
      {"anything", "", false},
      {"127.0.0.1", "localhost,127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"192.168.7.9", "192.168.7.0/24", true},
      {"::1", "::1", true},
      {"::1", "[::1]:443", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"10.1.2.3", "10.0.0.0/99", false},
      {"10.1.2.3", "10", false},
      {"platform", "<local>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.list);
    EXPECT_EQ(NoProxyExempts(c.host, c.list), c.exempt);
  }
}

TEST(ProxySettingTest, WindowsListsGiveTheSchemesProxyAndBypassByPattern) {
  EXPECT_EQ(ProxyOfWindowsList("proxy:3128", true), "proxy:3128");
  EXPECT_EQ(ProxyOfWindowsList("proxy:3128;other:80", false), "proxy:3128");
  EXPECT_EQ(ProxyOfWindowsList("http=web:80;https=secure:3128;socks=s:1080", true), "secure:3128");
  EXPECT_EQ(ProxyOfWindowsList("http=web:80;https=secure:3128", false), "web:80");
  EXPECT_EQ(ProxyOfWindowsList("http=web:80;socks=s:1080", true), "");
  EXPECT_EQ(ProxyOfWindowsList("", true), "");
  struct TCase {
    const char* host;
    const char* bypass;
    bool exempt;
  };
  const TCase cases[] = {
      {"platform", "<local>", true},
      {"platform.example.com", "<local>", false},
      {"platform.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"10.1.2.3", "10.*", true},
      {"110.1.2.3", "10.*", false},
      {"platform.example.com", "foo;https://*.EXAMPLE.com:443", true},
      {"platform.example.com", "*", true},
      {"platform.example.com", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.bypass);
    EXPECT_EQ(WindowsBypassExempts(c.host, c.bypass), c.exempt);
  }
}

TEST(ProxySettingTest, TheSettingWinsOverTheEnvironmentWhichHonoursNoProxy) {
  std::map<std::string, std::string> env;
  const auto lookup = [&env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const TUrlTarget tls{true, "platform.example.com", "443"};
  const TUrlTarget plain{false, "platform.example.com", "80"};
  const auto fromEnv = [&](const TUrlTarget& t) { return ProxyFromEnvironment(t, lookup); };

  EXPECT_EQ(fromEnv(tls).kind, TKind::direct);
  env["HTTPS_PROXY"] = "http://upper:3128";
  EXPECT_EQ(fromEnv(tls).proxy.host, "upper");
  EXPECT_EQ(fromEnv(tls).source, "HTTPS_PROXY");
  env["https_proxy"] = "http://lower:3128";
  EXPECT_EQ(fromEnv(tls).proxy.host, "lower");
  EXPECT_EQ(fromEnv(plain).kind, TKind::direct) << "https_proxy is for TLS only";
  env["HTTP_PROXY"] = "http://injected:80";
  EXPECT_EQ(fromEnv(plain).kind, TKind::direct) << "HTTP_PROXY is not read";
  env["http_proxy"] = "http://web:8080";
  EXPECT_EQ(fromEnv(plain).proxy.host, "web");
  env["NO_PROXY"] = "example.com";
  EXPECT_EQ(fromEnv(tls).kind, TKind::direct);
  EXPECT_EQ(fromEnv(tls).source, "NO_PROXY");
  env["no_proxy"] = "other.org";
  EXPECT_EQ(fromEnv(tls).kind, TKind::proxy) << "no_proxy is read before NO_PROXY";
  env["https_proxy"] = "socks5://op:s3cr3t@s:1080";
  const TProxyChoice bad = fromEnv(tls);
  EXPECT_EQ(bad.kind, TKind::invalid);
  EXPECT_THAT(bad.error, ::testing::StartsWith("https_proxy: only http://"));
  EXPECT_THAT(bad.Describe(), ::testing::Not(::testing::HasSubstr("s3cr3t")));

  // The setting of Config.INI, when it says something, is used whatever the environment says.
  const auto system = [&] { return fromEnv(tls); };
  env["https_proxy"] = "http://lower:3128";
  EXPECT_EQ(ChooseProxy("", "[WS] Proxy", system).proxy.host, "lower");
  EXPECT_EQ(ChooseProxy("  ", "[WS] Proxy", system).proxy.host, "lower");
  for (const char* direct : {"direct", " DIRECT ", "none"}) {
    const TProxyChoice c = ChooseProxy(direct, "[WS] Proxy", system);
    EXPECT_EQ(c.kind, TKind::direct) << direct;
    EXPECT_EQ(c.Describe(), "direct ([WS] Proxy)");
  }
  env["no_proxy"] = "*";
  const TProxyChoice named = ChooseProxy("http://op:s3cr3t@setting:3128", "[WS] Proxy", system);
  EXPECT_EQ(named.kind, TKind::proxy) << "no_proxy is the environment's, the setting's proxy is for every host";
  EXPECT_EQ(named.Describe(), "http://***@setting:3128 ([WS] Proxy)");
  const TProxyChoice wrong = ChooseProxy("ftp://setting", "[PLAT] Proxy", system);
  EXPECT_EQ(wrong.kind, TKind::invalid);
  EXPECT_THAT(wrong.Describe(), ::testing::StartsWith("[PLAT] Proxy: only http://"));
}

TEST(ProxySettingTest, TargetsOfPlatformUrls) {
  struct TCase {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
  };
  const TCase cases[] = {
      {"https://platform.example.com/v1", true, true, "platform.example.com", "443"},
      {"wss://op:pw@10.0.0.1:9443/ws", true, true, "10.0.0.1", "9443"},
      {"http://[::1]:8080", true, false, "::1", "8080"},
      {"WS://host", true, false, "host", "80"},
      {"ftp://host", false, false, "", ""},
      {"https://", false, false, "", ""},
      {"https://[::1", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = TargetOfUrl(c.url);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(ProxySettingTest, TheConnectRequestNamesThePlatformAndCarriesBasicCredentials) {
  EXPECT_EQ(ConnectRequest("platform.example.com", "443", {}),
            "CONNECT platform.example.com:443 HTTP/1.1\r\nHost: platform.example.com:443\r\n\r\n");
  EXPECT_EQ(ConnectRequest("::1", "9443", {}), "CONNECT [::1]:9443 HTTP/1.1\r\nHost: [::1]:9443\r\n\r\n");
  TProxy proxy{"p", "3128", "Aladdin", "open sesame"};
  EXPECT_EQ(ConnectRequest("h", "1", proxy),
            "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  for (const char* host : {"a b", "a\r\nX: y", "", "a/b", "op@host"}) {
    EXPECT_FALSE(ConnectRequest(host, "443", {}).has_value()) << host;
  }
  EXPECT_FALSE(ConnectRequest("h", "44 3", {}).has_value());
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(MaskCredentials("user op with s3cr3t", {"h", "1", "op", "s3cr3t"}), "user *** with ***");
}

TEST(ProxySettingTest, TheProxysAnswerIsReadWithinItsBound) {
  using TState = TProxyAnswer::TState;
  struct TCase {
    std::string bytes;
    TState state;
    int status;
    const char* reason;
    std::size_t headSize;
  };
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const TCase cases[] = {
      {ok, TState::complete, 200, "Connection established", ok.size()},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\nTLS", TState::complete, 200, "OK", 35},
      {"HTTP/1.1 403 Access violation\r\nConnection: close\r\n\r\n<html>", TState::complete, 403, "Access violation", 52},
      {"HTTP/1.1 407\r\n\r\n", TState::complete, 407, "", 16},
      {"HTTP/1.1 200 OK\n\n", TState::complete, 200, "OK", 17},
      {"HTTP/1.1 502 Bad\x01gateway\r\n\r\n", TState::complete, 502, "Bad?gateway", 28},
      {"", TState::incomplete, 0, "", 0},
      {"HTT", TState::incomplete, 0, "", 0},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n", TState::incomplete, 0, "", 0},
      {"SSH-2.0-OpenSSH_9.2\r\n", TState::malformed, 0, "", 0},
      {"HTTP/2 200\r\n\r\n", TState::malformed, 0, "", 0},
      {"HTTP/1.1 20x OK\r\n\r\n", TState::malformed, 0, "", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", TState::malformed, 0, "", 0},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxProxyAnswerBytes, 'x'), TState::malformed, 0, "", 0},
      {"HTTP/1.1 200 " + std::string(kMaxProxyAnswerBytes, 'x'), TState::malformed, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    const TProxyAnswer a = ParseProxyAnswer(c.bytes);
    ASSERT_EQ(a.state, c.state) << a.error;
    if (c.state != TState::complete) continue;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.headSize, c.headSize);
  }
  EXPECT_EQ(ParseProxyAnswer("HTTP/1.1 200 " + std::string(500, 'r') + "\r\n\r\n").reason.size(), 120u);
}

}  // namespace
}  // namespace vantrel::test
