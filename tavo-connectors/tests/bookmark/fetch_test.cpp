#include "tavo_connectors/bookmark/fetch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "tests/bookmark/http_server.hpp"

namespace fetch = tavo_connectors::bookmark::fetch;
using bookmark_test::HttpServer;
using bookmark_test::reply;
using bookmark_test::Reply;
using bookmark_test::Request;
using fetch::Dead;
using fetch::FetchOutcome;
using fetch::Page;
using fetch::Skipped;
using namespace std::chrono_literals;

namespace {

fetch::FetchConfig quick(std::chrono::milliseconds interval = 0ms) {
  fetch::FetchConfig c;
  c.interval = interval;
  c.timeout = 5000ms;
  c.max_body = 1 << 20;
  c.enabled = true;
  return c;
}

fetch::Network allow(const HttpServer& s) {
  return fetch::Network{{s.endpoint()}, {}};
}

std::string describe(const FetchOutcome& o) {
  if (auto* p = std::get_if<Page>(&o)) return "Page " + p->content_type + " " + p->text.substr(0, 80);
  if (auto* d = std::get_if<Dead>(&o)) return "Dead " + d->message;
  return "Skipped " + std::get<Skipped>(o).reason;
}

Reply site(const Request& r) {
  const std::string p = r.path.substr(0, r.path.find('?'));
  if (p == "/robots.txt") return reply(200, "text/plain", "User-agent: *\nDisallow: /private\n");
  if (p == "/html") return reply(200, "text/html", "<p>hi</p>");
  if (p == "/xhtml") return reply(200, "application/xhtml+xml; charset=utf-8", "x");
  if (p == "/plain") return reply(200, "text/plain", "plain");
  if (p == "/json") return reply(200, "application/json", "{}");
  if (p == "/none") return reply(200, "", "x");
  if (p == "/gone") return reply(410, "text/html", "gone");
  if (p == "/forbidden") return reply(403, "text/html", "no");
  if (p == "/busy") return reply(503, "text/html", "busy");
  if (p == "/private") return reply(200, "text/html", "secret");
  if (p == "/gbk") return reply(200, "TEXT/HTML; Charset=\"GBK\"", "\xD6\xD0\xCE\xC4");
  if (p == "/utf8label") return reply(200, "text/html; charset=utf-8", "\xE4\xB8\xAD");
  if (p == "/bom16")
    return reply(200, "text/html; charset=windows-1252", std::string("\xFF\xFE\x41\x00\x2D\x4E", 6));
  if (p == "/latin1") return reply(200, "text/html; charset=latin1", "\x80\xE9");
  if (p == "/nonascii") return reply(200, "text/html; charset=\xC3\xA9", "x");
  if (p == "/cut2") return reply(200, "text/plain", std::string(1024, 'x') + "\xE4\xB8\xAD");
  if (p == "/cut") return reply(200, "text/plain", "ab\xFF" + std::string(1021, 'x') + "\xE4\xB8\xAD");
  if (p.starts_with("/r/")) {
    int n = std::stoi(p.substr(3));
    if (n == 0) return reply(200, "text/html", "landed");
    return Reply{"HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\nLocation: /r/" +
                     std::to_string(n - 1),
                 ""};
  }
  if (p == "/to-file")
    return Reply{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: file:///etc/passwd", ""};
  if (p == "/huge")
    return Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 104857600",
                 std::string(1 << 20, 'a'), 100};
  if (p == "/huge404")
    return Reply{"HTTP/1.1 404 No\r\nContent-Type: text/plain\r\nContent-Length: 104857600",
                 std::string(1 << 20, 'a'), 100};
  if (p == "/trickle")
    return Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100", std::string(100, 't'),
                 1, 1000};
  return reply(404, "text/html", "missing");
}

TEST(Fetcher, Classification) {
  HttpServer server(site);
  ASSERT_TRUE(server.ok());
  fetch::Fetcher f(quick(), nullptr, allow(server));
  const std::pair<std::string, FetchOutcome> cases[] = {
      {"/html", Page{"text/html", "<p>hi</p>"}},
      {"/xhtml", Page{"text/html", "x"}},
      {"/plain", Page{"text/plain", "plain"}},
      {"/json", Skipped{"不抓取 application/json 类型"}},
      {"/none", Skipped{"不抓取  类型"}},
      {"/nonascii", Skipped{"不抓取  类型"}},
      {"/missing", Dead{"HTTP 404", 404}},
      {"/gone", Dead{"HTTP 410", 410}},
      {"/forbidden", Skipped{"HTTP 403"}},
      {"/busy", Skipped{"HTTP 503"}},
      {"/private/x", Skipped{"robots.txt 禁止抓取"}},
      {"/gbk", Page{"text/html", "\xE4\xB8\xAD\xE6\x96\x87"}},
      {"/utf8label", Page{"text/html", "\xE4\xB8\xAD"}},
      {"/bom16", Page{"text/html", "A\xE4\xB8\xAD"}},
      {"/latin1", Page{"text/html", "\xE2\x82\xAC\xC3\xA9"}},  // latin1 means windows-1252
      {"/r/5", Page{"text/html", "landed"}},
  };
  for (const auto& [path, want] : cases) {
    auto got = f.fetch(server.base() + path);
    EXPECT_EQ(got, want) << path << ": " << describe(got);
  }
  auto six = f.fetch(server.base() + "/r/6");
  ASSERT_TRUE(std::holds_alternative<Dead>(six)) << describe(six);
  EXPECT_EQ(std::get<Dead>(six).status, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Dead>(f.fetch(server.base() + "/to-file")));
  EXPECT_EQ(f.fetch("ftp://127.0.0.1/x"), FetchOutcome(Skipped{"只抓取 http / https"}));
  EXPECT_EQ(f.fetch("mailto:a@b"), FetchOutcome(Skipped{"只抓取 http / https"}));
  EXPECT_EQ(f.fetch("no url at all"), FetchOutcome(Skipped{"网址无法解析"}));
  // robots.txt was asked once for the whole run.
  int robots = 0;
  for (const auto& r : server.requests()) robots += r.path == "/robots.txt";
  EXPECT_EQ(robots, 1);
}

TEST(Fetcher, BodyCapAndCutCharacter) {
  HttpServer server(site);
  auto config = quick();
  config.max_body = 1026;  // "/cut" is 1026 bytes: its last character loses one byte
  fetch::Fetcher f(config, nullptr, allow(server));
  auto cut = f.fetch(server.base() + "/cut");
  ASSERT_TRUE(std::holds_alternative<Page>(cut)) << describe(cut);
  // An invalid byte earlier: both it and the cut character read as U+FFFD.
  EXPECT_EQ(std::get<Page>(cut).text, "ab\xEF\xBF\xBD" + std::string(1021, 'x') + "\xEF\xBF\xBD");
  // Only the cut character is wrong: it is dropped.
  EXPECT_EQ(f.fetch(server.base() + "/cut2"), FetchOutcome(Page{"text/plain", std::string(1024, 'x')}));

  // 100 MB bodies: the cap ends the transfer (success), a 404 body is never read.
  config.max_body = 1 << 20;
  fetch::Fetcher g(config, nullptr, allow(server));
  auto huge = g.fetch(server.base() + "/huge");
  ASSERT_TRUE(std::holds_alternative<Page>(huge)) << describe(huge);
  EXPECT_EQ(std::get<Page>(huge).text.size(), 1u << 20);
  EXPECT_EQ(g.fetch(server.base() + "/huge404"), FetchOutcome(Dead{"HTTP 404", 404}));
}

TEST(Fetcher, CredentialsAreNeverSent) {
  HttpServer server(site);
  fetch::Fetcher f(quick(), nullptr, allow(server));
  auto url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/plain?q=1#frag";
  EXPECT_EQ(f.fetch(url), FetchOutcome(Page{"text/plain", "plain"}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.raw.find("secret"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("Authorization"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("frag"), std::string::npos) << r.raw;
  }
  EXPECT_EQ(server.requests().back().path, "/plain?q=1");
}

TEST(Fetcher, RobotsAnswers) {
  auto with_robots = [](int status) {
    return [status](const Request& r) {
      return r.path == "/robots.txt" ? reply(status, "text/plain", "") : site(r);
    };
  };
  HttpServer missing(with_robots(404)), failing(with_robots(503));
  fetch::Fetcher f(quick(), nullptr, fetch::Network{{missing.endpoint(), failing.endpoint()}, {}});
  EXPECT_EQ(f.fetch(missing.base() + "/private"), FetchOutcome(Page{"text/html", "secret"}));
  EXPECT_EQ(f.fetch(failing.base() + "/html"), FetchOutcome(Skipped{"robots.txt 禁止抓取"}));

  // Connection refused: every page of the origin is dead without a request for it.
  int port;
  {
    HttpServer gone(site);
    port = gone.port();
  }
  fetch::Fetcher g(quick(), nullptr, fetch::Network{{"127.0.0.1:" + std::to_string(port)}, {}});
  for (int i = 0; i < 2; ++i) {
    auto o = g.fetch("http://127.0.0.1:" + std::to_string(port) + "/page" + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<Dead>(o)) << describe(o);
    EXPECT_NE(std::get<Dead>(o).message.find("connect"), std::string::npos) << describe(o);
  }
}

TEST(Fetcher, OnlyAllowedLoopbackEndpoints) {
  HttpServer other(site);
  auto redirect_to_other = [&](const Request& r) {
    if (r.path == "/away") {
      return Reply{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + other.base() + "/html", ""};
    }
    return site(r);
  };
  HttpServer server(redirect_to_other);
  fetch::Fetcher f(quick(), nullptr, allow(server));
  EXPECT_EQ(f.fetch(server.base() + "/away"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(other.connections(), 0);
  // Without the test hook, loopback itself is refused before connecting.
  fetch::Fetcher strict(quick());
  EXPECT_EQ(strict.fetch(server.base() + "/html"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(strict.fetch("http://[::1]:" + std::to_string(server.port()) + "/"),
            FetchOutcome(Skipped{"不抓取内网地址"}));
}

TEST(Fetcher, PacingLowerBounds) {
  HttpServer server(site);
  fetch::Fetcher f(quick(300ms), nullptr, allow(server));
  auto a = std::async(std::launch::async, [&] { return f.fetch(server.base() + "/html"); });
  auto b = std::async(std::launch::async, [&] { return f.fetch(server.base() + "/plain"); });
  a.get();
  b.get();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);  // robots.txt and two pages, one schedule
  // The gaps are seen where the requests arrive: the earlier one may reach the server later after
  // its start than the next one does, so the bound leaves room for that delivery delay under load.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_GE(reqs[i].at - reqs[i - 1].at, 250ms);

  HttpServer fast(site);
  fetch::Fetcher none(quick(0ms), nullptr, allow(fast));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::holds_alternative<Page>(none.fetch(fast.base() + "/html")));
}

TEST(Fetcher, SlowBodyTimesOutAsSkipped) {
  HttpServer server(site);
  auto config = quick();
  config.timeout = 1500ms;
  fetch::Fetcher f(config, nullptr, allow(server));
  auto o = f.fetch(server.base() + "/trickle");
  ASSERT_TRUE(std::holds_alternative<Skipped>(o)) << describe(o);
  EXPECT_NE(std::get<Skipped>(o).reason.find("timed out"), std::string::npos) << describe(o);
}

TEST(Fetcher, StopEndsTransferAndWait) {
  HttpServer server(site);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto config = quick(60s);
  config.timeout = 60s;
  fetch::Fetcher f(config, stop, allow(server));
  auto start = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  // robots.txt is fetched at once; the page then waits for its slot 60 s away.
  auto o = f.fetch(server.base() + "/trickle");
  setter.join();
  EXPECT_EQ(o, FetchOutcome(Skipped{"服务正在退出"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the 60 s it would wait

  stop->store(false);
  fetch::Fetcher g(quick(), stop, allow(server));
  std::thread setter2([&] {
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  EXPECT_EQ(g.fetch(server.base() + "/trickle"), FetchOutcome(Skipped{"服务正在退出"}));
  setter2.join();
}

// Proxy variables of the environment decide where connections go; the tests set their own.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The machine's own proxy settings must not reroute the loopback servers of these tests.
const ProxyEnvironment no_proxy_for_tests;

TEST(Fetcher, BehindAProxyTheTargetLiteralIsChecked) {
  ProxyEnvironment clean;
  HttpServer proxy([](const Request& r) {
    if (r.path.ends_with("/robots.txt")) return reply(404, "text/plain", "");
    return reply(200, "text/html", "via proxy");
  });
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  fetch::Fetcher f(quick());  // no test hook: the proxy's own address is the user's choice
  EXPECT_EQ(f.fetch("http://public.example/page"), FetchOutcome(Page{"text/html", "via proxy"}));
  EXPECT_EQ(proxy.requests().back().path, "http://public.example/page");
  const int before = proxy.connections();
  for (const char* url : {"http://10.0.0.1/x", "http://[::1]/x", "http://127.0.0.1:9/x", "http://localhost/x",
                          "http://[::ffff:192.168.1.1]/"}) {
    EXPECT_EQ(f.fetch(url), FetchOutcome(Skipped{"不抓取内网地址"})) << url;
  }
  EXPECT_EQ(proxy.connections(), before);
  ::setenv("no_proxy", "public.example", 1);  // now direct, and the name is not resolvable here
  fetch::Fetcher direct(quick(), nullptr, fetch::Network{{}, {"public.example:80:127.0.0.1"}});
  EXPECT_EQ(direct.fetch("http://public.example/other"), FetchOutcome(Skipped{"不抓取内网地址"}));
}

TEST(TransportOutcome, Table) {
  using K = fetch::HttpError::Kind;
  EXPECT_EQ(fetch::transport_outcome({K::TimedOut, "t"}, true), FetchOutcome(Skipped{"t"}));
  EXPECT_EQ(fetch::transport_outcome({K::NetworkDown, "dns"}, true), FetchOutcome(Dead{"dns", std::nullopt}));
  EXPECT_EQ(fetch::transport_outcome({K::NetworkDown, "dns"}, false), FetchOutcome(Skipped{"网络不可用"}));
  EXPECT_EQ(fetch::transport_outcome({K::Other, "tls"}, false), FetchOutcome(Dead{"tls", std::nullopt}));
}

}  // namespace
