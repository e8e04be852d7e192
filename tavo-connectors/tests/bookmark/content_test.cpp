#include "tavo_connectors/bookmark/content.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tests/bookmark/http_server.hpp"
#include "tests/bookmark/store_fixture.hpp"

namespace bm = tavo_connectors::bookmark;
using bookmark_test::HttpServer;
using bookmark_test::reply;
using tavo_core::model::Item;
using namespace std::chrono_literals;

namespace {

Item bookmark(std::string title, std::string uri, nlohmann::json folders = nlohmann::json::array()) {
  Item item;
  item.kind = "bookmark";
  item.title = std::move(title);
  item.uri = std::move(uri);
  item.extra = {{"folders", std::move(folders)}};
  return item;
}

bm::fetch::FetchConfig fetching() {
  bm::fetch::FetchConfig c;
  c.enabled = true;
  c.interval = 0ms;
  c.timeout = 5000ms;
  return c;
}

TEST(BookmarkContent, HeaderWithoutFetching) {
  bm::BookmarkContent provider(bm::fetch::FetchConfig{});
  EXPECT_EQ(provider.fetcher(), nullptr);
  Item folder = bookmark("x", "https://h/");
  folder.kind = "folder";
  EXPECT_FALSE(provider.provide(folder));
  folder.kind = "md";
  EXPECT_FALSE(provider.provide(folder));

  auto got =
      provider.provide(bookmark("Docs", "https://docs.example.com/a",
                                nlohmann::json::array({nlohmann::json::array({"Bookmarks bar", "Work"})})));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->outcome);
  EXPECT_EQ(got->outcome->text, "Docs\nBookmarks bar / Work\ndocs.example.com\nhttps://docs.example.com/a");
  EXPECT_EQ(got->outcome->mime, "text/plain");
  EXPECT_TRUE(got->outcome->sections.empty());
  EXPECT_TRUE(got->outcome->extra.is_null());
  EXPECT_EQ(got->extra_patch, nlohmann::json::object());

  auto two = provider.provide(bookmark("T", "http://h/", {{"A"}, nlohmann::json::array(), {"B", "C"}}));
  EXPECT_EQ(two->outcome->text, "T\nA\nB / C\nh\nhttp://h/");
  auto bad = provider.provide(bookmark("", "http://exa mple.com/"));
  EXPECT_EQ(bad->outcome->text, "\nhttp://exa mple.com/");
}

bookmark_test::Reply pages(const bookmark_test::Request& r) {
  if (r.path == "/robots.txt") return reply(404, "text/plain", "");
  if (r.path == "/html") return reply(200, "text/html; charset=utf-8", "<h1>Intro</h1><p>Body text</p>");
  if (r.path == "/empty") return reply(200, "text/html", "<script>x</script>  ");
  if (r.path == "/plain") return reply(200, "text/plain", "\n  plain words \n");
  return reply(404, "text/html", "no");
}

TEST(BookmarkContent, PagesDeadLinksAndSkips) {
  HttpServer server(pages);
  auto clock = std::make_shared<tavo_core::clock::ManualClock>(1700000000);
  bm::BookmarkContent provider(fetching(), nullptr, {{server.endpoint()}, {}}, clock);

  auto html = provider.provide(bookmark("T", server.base() + "/html"));
  ASSERT_TRUE(html && html->outcome);
  const std::string header = "T\n127.0.0.1\n" + server.base() + "/html";
  EXPECT_EQ(html->outcome->mime, "text/html");
  EXPECT_EQ(html->outcome->text, header + "\n\nIntro\nBody text");
  ASSERT_EQ(html->outcome->sections.size(), 1u);
  EXPECT_EQ(html->outcome->sections[0],
            (tavo_core::extract::SectionSpan{header.size() + 2, header.size() + 2 + 15, 1, "Intro"}));
  EXPECT_EQ(html->extra_patch, (nlohmann::json{{"link", nullptr}}));

  auto plain = provider.provide(bookmark("P", server.base() + "/plain"));
  EXPECT_EQ(plain->outcome->mime, "text/html");
  EXPECT_TRUE(plain->outcome->text.ends_with("\n\nplain words"));
  EXPECT_TRUE(plain->outcome->sections.empty());

  auto empty = provider.provide(bookmark("E", server.base() + "/empty"));
  EXPECT_EQ(empty->outcome->mime, "text/plain");
  EXPECT_EQ(empty->extra_patch, (nlohmann::json{{"link", nullptr}}));

  auto dead = provider.provide(bookmark("D", server.base() + "/gone"));
  EXPECT_EQ(dead->outcome->mime, "text/plain");
  nlohmann::json record = {
      {"status", "dead"}, {"code", 404}, {"reason", "HTTP 404"}, {"checked_at", 1700000000}};
  EXPECT_EQ(dead->extra_patch, (nlohmann::json{{"link", record}}));

  for (const auto& [uri, reason] :
       {std::pair<std::string, std::string>{"http://exa mple.com/", "网址无法解析"},
        {"ftp://h/x", "只抓取 http / https"}}) {
    auto skipped = provider.provide(bookmark("S", uri));
    EXPECT_EQ(skipped->outcome->mime, "text/plain") << reason;
    EXPECT_EQ(skipped->extra_patch, nlohmann::json::object()) << reason;
  }
}

TEST(BookmarkContent, RefusedConnectionHasNoCode) {
  int port;
  {
    HttpServer gone(pages);
    port = gone.port();
  }
  std::string endpoint = "127.0.0.1:" + std::to_string(port);
  bm::BookmarkContent provider(fetching(), nullptr, {{endpoint}, {}});
  auto got = provider.provide(bookmark("R", "http://" + endpoint + "/"));
  const auto& link = got->extra_patch["link"];
  EXPECT_EQ(link["status"], "dead");
  EXPECT_TRUE(link["code"].is_null());
  EXPECT_FALSE(link["reason"].get<std::string>().empty());
}

// The store's merge_extra on its own: what the pipeline calls with the provider's patch.
class DeadLinkRecord : public bookmark_test::StoreTest {};

TEST_F(DeadLinkRecord, A404RecordsAndALater200Clears) {
  bool up = false;
  HttpServer server([&](const bookmark_test::Request& r) {
    if (r.path == "/robots.txt") return reply(404, "text/plain", "");
    return up ? reply(200, "text/html", "<p>back</p>") : reply(404, "text/html", "no");
  });
  bm::BookmarkContent provider(fetching(), nullptr, {{server.endpoint()}, {}});
  auto source = *store().ensure_source("bookmark", "/b/Bookmarks");
  tavo_core::model::ItemMeta meta;
  meta.uri = server.base() + "/page";
  meta.title = "Page";
  meta.kind = "bookmark";
  meta.extra = {{"folders", nlohmann::json::array()}};
  auto id = store().upsert_items(source, std::span(&meta, 1))->front();

  auto first = provider.provide(**store().get(id));
  ASSERT_TRUE(store().merge_extra(id, first->extra_patch));
  EXPECT_EQ((*store().get(id))->extra["link"]["code"], 404);

  up = true;
  auto second = provider.provide(**store().get(id));
  ASSERT_TRUE(store().merge_extra(id, second->extra_patch));
  EXPECT_FALSE((*store().get(id))->extra.contains("link"));
  EXPECT_TRUE(second->outcome->text.ends_with("\n\nback"));
}

// The same through the indexing pipeline: the backlog pass queues the bookmark, a level-1 step
// stores the header and the dead-link record; once the item is reset (as a changed bookmark is),
// the next pass fetches the page, clears the record and stores the page's text.
TEST_F(DeadLinkRecord, ThroughThePipeline) {
  namespace pl = tavo_core::index::pipeline;
  std::atomic<bool> up = false;  // read on the server's thread
  HttpServer server([&](const bookmark_test::Request& r) {
    if (r.path == "/robots.txt") return reply(404, "text/plain", "");
    return up ? reply(200, "text/html", "<h1>Orchard</h1><p>kumquat harvest notes</p>")
              : reply(404, "text/html", "no");
  });
  auto clock = std::make_shared<tavo_core::clock::ManualClock>(1700000000);
  pl::Pipeline<tavo_core::store::sqlite::SqliteStore> pipeline(store(), clock);
  pipeline.provider = std::make_shared<bm::BookmarkContent>(
      fetching(), nullptr, bm::fetch::Network{{server.endpoint()}, {}}, clock);
  auto source = *store().ensure_source("bookmark", "/b/Bookmarks");
  tavo_core::model::ItemMeta meta;
  meta.uri = server.base() + "/page";
  meta.title = "Page";
  meta.kind = "bookmark";
  meta.extra = {{"folders", nlohmann::json::array()}};
  auto id = store().upsert_items(source, std::span(&meta, 1))->front();
  const std::string header = "Page\n127.0.0.1\n" + meta.uri;

  ASSERT_EQ(pipeline.enqueue_backlog().value(), 1u);
  ASSERT_EQ(pipeline.step(1).value(), pl::StepOutcome::Done);
  auto dead = **store().get(id);
  EXPECT_EQ(dead.index_level, 1);
  nlohmann::json record = {
      {"status", "dead"}, {"code", 404}, {"reason", "HTTP 404"}, {"checked_at", 1700000000}};
  EXPECT_EQ(dead.extra["link"], record);
  EXPECT_EQ(dead.extra["folders"], nlohmann::json::array());
  EXPECT_EQ(dead.content_hash, pl::provided_hash("text/plain", header));

  up = true;
  clock->advance(3600);
  ASSERT_TRUE(store().reset_level(id));
  ASSERT_EQ(pipeline.enqueue_backlog().value(), 1u);
  ASSERT_EQ(pipeline.step(1).value(), pl::StepOutcome::Done);
  auto live = **store().get(id);
  EXPECT_EQ(live.index_level, 1);
  EXPECT_FALSE(live.extra.contains("link"));
  EXPECT_EQ(live.extra["folders"], nlohmann::json::array());
  const std::string text = header + "\n\nOrchard\nkumquat harvest notes";
  EXPECT_EQ(live.content_hash, pl::provided_hash("text/html", text));
  std::string stored;
  const auto chunks = store().chunks_for(*live.content_hash, std::nullopt).value();
  for (const auto& c : chunks) stored += c.text;
  EXPECT_NE(stored.find("kumquat harvest notes"), std::string::npos) << stored;
  EXPECT_EQ(store().sections_for(*live.content_hash).value().size(), 1u);
  EXPECT_FALSE(store().search_text("kumquat", 10).value().empty());
}

}  // namespace
