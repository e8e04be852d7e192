#include "tavo_core/url.hpp"

#include <gtest/gtest.h>

#include "tavo_test/url_oracle.hpp"

namespace url = tavo_core::url;

namespace {

// Node's URL (ada) treats any file path whose first segment begins with a drive letter and a colon
// ("c:x") as a drive root that ".." cannot remove; the standard (and this parser) does so only for
// a segment that is exactly a drive letter.
bool known_node_divergence(const std::string& node_href) {
  const std::string_view h = node_href;
  return h.starts_with("file:///") && h.size() > 11 && std::isalpha(static_cast<unsigned char>(h[8])) &&
         h[9] == ':' && h[10] != '/';
}

TEST(Url, AgreesWithNodeOnGeneratedTable) {
  auto inputs = tavo_test::url_oracle_inputs();
  auto rows = tavo_test::run_url_oracle(inputs);
  ASSERT_TRUE(rows);
  int accepted = 0;
  for (const auto& row : *rows) {
    auto u = url::parse(row.input);
    ASSERT_EQ(u.has_value(), row.ok) << row.input
                                     << (u ? " parsed as " + u->href() : std::string(" rejected"));
    if (!u) continue;
    ++accepted;
    if (known_node_divergence(row.href)) continue;
    EXPECT_EQ(u->href(), row.href) << row.input;
    EXPECT_EQ(u->origin(), row.origin) << row.input;
    EXPECT_EQ(u->host.value_or(""), row.hostname) << row.input;
  }
  // The table must exercise both outcomes in earnest.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(static_cast<int>(rows->size()) - accepted, 300);
}

TEST(Url, PiecesOfAParsedUrl) {
  auto u = url::parse("HTTPS://User:Pw@Example.COM:8443/a/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  auto m = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque_path);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(m->origin(), "null");
}

TEST(Url, InvalidUtf8ReadsAsReplacement) {
  auto u = url::parse("http://h/\xFF?\xC3");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://h/%EF%BF%BD?%EF%BF%BD");
  EXPECT_FALSE(url::parse("http://\xFF.com/"));
}

TEST(Url, LongInputIsLinear) {
  // 64 KiB addresses: a long path, a long query, a long IDN host.
  std::string path(65536, 'a'), idn;
  for (int i = 0; i < 4000; ++i) idn += "\xC3\xA9\xC3\xA9.";
  auto a = url::parse("http://h/" + path + "?" + path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path.size(), path.size() + 1);
  auto b = url::parse("http://" + idn + "com/");
  ASSERT_TRUE(b);  // longer than DNS allows, which the URL parser does not check
  EXPECT_EQ(b->host->rfind("xn--9caa.xn--9caa.", 0), 0u);
  // ICU's Punycode refuses a single label of thousands of characters (Node accepts it).
  EXPECT_FALSE(url::parse("http://" + std::string(8000, 'a') + "\xC3\xA9/"));
}

TEST(Url, FormCodec) {
  auto pairs = url::form_decode("a=1&&b&c=x+y%20z&=v&%E4%B8%AD=%FF&d=%zz");
  url::FormPairs want = {{"a", "1"},  {"b", ""}, {"c", "x y z"}, {"", "v"}, {"\xE4\xB8\xAD", "\xEF\xBF\xBD"},
                         {"d", "%zz"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(url::form_encode({{"q", ""}, {"a b", "*-._~!'()&="}, {"\xE4\xB8\xAD", "+"}}),
            "q=&a+b=*-._%7E%21%27%28%29%26%3D&%E4%B8%AD=%2B");
  EXPECT_EQ(url::form_encode({}), "");
}

}  // namespace
