// Fetcher tests that need addresses other than 127.0.0.1: they run only inside a network
// namespace of their own (no route anywhere but loopback), so no packet can leave the machine
// even if the address checks were wrong. The outer test re-runs this binary inside such a
// namespace with the inner tests selected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tavo_connectors/bookmark/fetch.hpp"
#include "tavo_test/temp_dir.hpp"
#include "tests/bookmark/http_server.hpp"

namespace fetch = tavo_connectors::bookmark::fetch;
using bookmark_test::HttpServer;
using bookmark_test::reply;
using fetch::Dead;
using fetch::FetchOutcome;
using fetch::Skipped;
using namespace std::chrono_literals;

namespace {

bool inside() {
  return std::getenv("TAVO_TEST_IN_NETNS") != nullptr;
}

fetch::FetchConfig quick() {
  fetch::FetchConfig c;
  c.interval = 0ms;
  c.timeout = 3000ms;
  return c;
}

bookmark_test::Reply plain(const bookmark_test::Request&) {
  return reply(200, "text/plain", "ok");
}

TEST(FetcherNetns, RunsInsideANetworkNamespace) {
  if (inside()) GTEST_SKIP() << "already inside";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP()
        << "network namespaces are not available here (unshare -n failed); private-address and offline "
           "tests not run";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  tavo_test::TempDir dir;
  auto log = dir.path() / "inner.log";
  std::string cmd =
      "TAVO_TEST_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
      "--gtest_filter=FetcherNetnsInner.*' '" +
      std::string(self) + "' > '" + log.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

TEST(FetcherNetnsInner, PrivateAddressesRefusedBeforeConnecting) {
  if (!inside()) GTEST_SKIP() << "runs inside a network namespace only";
  HttpServer v6(plain, /*ipv6=*/true);
  ASSERT_TRUE(v6.ok());
  std::string port = std::to_string(v6.port());
  fetch::Fetcher f(quick(), nullptr,
                   fetch::Network{{}, {"ten.test:80:10.0.0.1", "six.test:" + port + ":[::1]"}});
  EXPECT_EQ(f.fetch("http://ten.test/"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(f.fetch("http://six.test:" + port + "/"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(f.fetch("http://10.0.0.1/"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(f.fetch("http://[::ffff:10.0.0.1]/"), FetchOutcome(Skipped{"不抓取内网地址"}));
  EXPECT_EQ(v6.connections(), 0);

  HttpServer redirector([](const bookmark_test::Request& r) {
    if (r.path == "/robots.txt") return reply(404, "text/plain", "");
    return bookmark_test::Reply{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: http://10.0.0.1/x", ""};
  });
  fetch::Fetcher g(quick(), nullptr, fetch::Network{{redirector.endpoint()}, {}});
  EXPECT_EQ(g.fetch(redirector.base() + "/away"), FetchOutcome(Skipped{"不抓取内网地址"}));
}

TEST(FetcherNetnsInner, OfflineFailuresAreSkippedUntilSomeOriginAnswers) {
  if (!inside()) GTEST_SKIP() << "runs inside a network namespace only";
  HttpServer local(plain);
  // 10.0.0.1 is let through the address check here so that connecting fails for lack of a route,
  // as it does on a machine without network.
  fetch::Fetcher f(quick(), nullptr,
                   fetch::Network{{"10.0.0.1:80", local.endpoint()}, {"down.test:80:10.0.0.1"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.fetch("http://down.test/page"),
              FetchOutcome(Skipped{"网络不可用"}));  // robots.txt not remembered
  }
  EXPECT_EQ(f.fetch(local.base() + "/x"), FetchOutcome(fetch::Page{"text/plain", "ok"}));
  auto dead = f.fetch("http://down.test/page");
  ASSERT_TRUE(std::holds_alternative<Dead>(dead));
  EXPECT_FALSE(std::get<Dead>(dead).message.empty());
}

}  // namespace
