#include "tavo_connectors/bookmark/address.hpp"

#include <gtest/gtest.h>

#include "tavo_test/url_oracle.hpp"

namespace bm = tavo_connectors::bookmark;

namespace {

TEST(NormalizeUrl, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://Example.COM:443/a#frag", "https://example.com/a"},
      {"http://h/p?utm_source=a&id=3", "http://h/p?id=3"},
      {"http://h/p?UTM_Medium=x", "http://h/p"},
      {"http://h/p?", "http://h/p"},
      {"http://h/a/b///", "http://h/a/b"},
      {"http://h/", "http://h/"},
      {"http://h///", "http://h/"},
      {"http://h/?q", "http://h/?q="},
      {"http://h/?a=b c&c=%7E", "http://h/?a=b+c&c=%7E"},
      {"  \u3000http://h/x/\t ", "http://h/x"},
      {"  not a url ", "not a url"},
      {"http://exa mple.com/", "http://exa mple.com/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bm::normalize_url(in), want) << in;
}

TEST(NormalizeUrl, AgreesWithNodeOnGeneratedTable) {
  auto inputs = tavo_test::url_oracle_inputs();
  auto rows = tavo_test::run_url_oracle(inputs);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    // Node's URL keeps a file path's "c:x" first segment where the standard removes it.
    if (row.normalized.starts_with("file:///") && row.normalized.size() > 10 && row.normalized[9] == ':' &&
        row.normalized[10] != '/') {
      continue;
    }
    EXPECT_EQ(bm::normalize_url(row.input), row.normalized) << row.input;
  }
}

TEST(Address, HostAndLogForm) {
  EXPECT_EQ(bm::host_of("https://B\xC3\xBC"
                        "cher.DE:8080/x"),
            "xn--bcher-kva.de");
  EXPECT_EQ(bm::host_of("http://[::1]/"), "[::1]");
  EXPECT_EQ(bm::host_of("http://"), "");
  EXPECT_EQ(bm::host_of("mailto:a@b"), "");
  EXPECT_EQ(bm::address_for_log("https://user:secret@h.example/p/a?token=1#x"), "https://h.example/p/a");
  EXPECT_EQ(bm::address_for_log("http://u:p@exa mple/?x"), "http://u:p");
}

TEST(FoldersOf, Shapes) {
  tavo_core::model::Item item;
  item.extra = {{"folders", {{"Bar", "Work"}, nlohmann::json::array()}}};
  EXPECT_EQ(bm::folders_of(item), (std::vector<std::vector<std::string>>{{"Bar", "Work"}, {}}));
  item.extra = {{"folders", "Bar"}};
  EXPECT_TRUE(bm::folders_of(item).empty());
  item.extra = {{"folders", {{"Bar", 1}}}};
  EXPECT_TRUE(bm::folders_of(item).empty());
  item.extra = nullptr;
  EXPECT_TRUE(bm::folders_of(item).empty());
}

}  // namespace
