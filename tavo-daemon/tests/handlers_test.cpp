// The handlers in this process, over a fresh store: the faults they mend, the progress cache, and
// the checks of "set_roots" and "set_settings".
#include "tavo_daemon/handlers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "daemon_process.hpp"
#include "env_guard.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace srv = tavo_daemon::server;
using namespace std::chrono_literals;
using tavo_daemon::Shared;
using tavo_daemon_test::read_text;

// Only the two paths in `c` are replaced, so a test can pass in other fields, such as
// env_overrides. The config file is not created here, which lets a test take its absence as proof
// that nothing was written. Gives null when the database does not open.
std::unique_ptr<Shared> record(const tavo_test::TempDir& dir, tavo_daemon::config::Config c = {}) {
  c.db = dir / "tavo.db";
  c.config_path = dir / "config.toml";
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  return store ? std::make_unique<Shared>(std::move(c), std::move(*store)) : nullptr;
}

// Points into `r`, so the result must outlive the pointer. Null when `r` holds a body.
const tavo_ipc::IpcError* error_of(const tavo_ipc::ResponseResult& r) {
  return std::get_if<tavo_ipc::IpcError>(&r);
}

// Looks through two variants, the result and then its body, so null means either an error or a
// body of another type. The pointer leads into `r`: with a temporary it holds only until the end
// of that expression.
template <typename T>
const T* answer_of(const tavo_ipc::ResponseResult& r) {
  const auto* body = std::get_if<tavo_ipc::ResponseBody>(&r);
  return body ? std::get_if<T>(body) : nullptr;
}

TEST(IpcHit, NonFiniteScoreBecomesZeroAndStillDecodes) {
  // JSON has no number for NaN or an infinity, so such a score could not survive the trip to bytes
  // and back.
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    tavo_core::search::Hit h;
    h.item_id = 7;
    h.title = "a";
    h.score = bad;
    tavo_ipc::response::Search answer{{srv::ipc_hit(h)}, tavo_ipc::IndexStatus::Ready};
    const auto bytes = tavo_ipc::to_json_bytes(tavo_ipc::ResponseBody(answer));
    auto back = tavo_ipc::from_json_bytes<tavo_ipc::ResponseBody>(bytes);
    ASSERT_TRUE(back) << bytes;
    const auto& hits = std::get<tavo_ipc::response::Search>(*back).hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].score, 0.0f);
  }
  tavo_core::search::Hit fine;
  // A finite score passes unchanged. 0.25 is exact in binary, so plain equality is enough.
  fine.score = 0.25f;
  EXPECT_EQ(srv::ipc_hit(fine).score, 0.25f);
}

// Makes only the store's row: the path need not exist on disk, as with /r/a.txt below.
std::int64_t add_file(Shared& s, std::int64_t source, const std::string& path) {
  tavo_core::model::ItemMeta m;
  m.uri = tavo_core::model::file_uri(path);
  m.title = fs::path(path).filename();
  m.kind = "text";
  const std::vector<tavo_core::model::ItemMeta> metas{m};
  return s.store.upsert_items(source, metas)->front();
}

// With one item, then two, the totals are 1 at the start, still 1 after about 1 s, and 2 after
// about 1.6 s.
TEST(Progress, CachedForOneAndAHalfSeconds) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  const auto source = *s->store.ensure_source("fs", "/r");
  add_file(*s, source, "/r/a.txt");
  auto first = srv::status(*s);
  ASSERT_TRUE(answer_of<tavo_ipc::response::Status>(first));
  EXPECT_EQ(answer_of<tavo_ipc::response::Status>(first)->levels.l0.total, 1u);
  add_file(*s, source, "/r/b.txt");
  std::this_thread::sleep_for(1s);
  auto second = srv::status(*s);
  EXPECT_EQ(answer_of<tavo_ipc::response::Status>(second)->levels,
            answer_of<tavo_ipc::response::Status>(first)->levels);
  // 1 s + 0.6 s passes the 1.5 s limit counted from the first read. Had the second read restarted
  // the clock, only 0.6 s would be gone and the total would still be 1.
  std::this_thread::sleep_for(600ms);
  auto third = srv::status(*s);
  EXPECT_EQ(answer_of<tavo_ipc::response::Status>(third)->levels.l0.total, 2u);
  const auto& st = *answer_of<tavo_ipc::response::Status>(third);
  EXPECT_FALSE(st.full_disk_access);
  EXPECT_FALSE(st.http);
  // The handler runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(st.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(st.embedder.configured, "e5-small");
  EXPECT_FALSE(st.embedder.available);
  ASSERT_TRUE(st.bookmarks) << "bookmark sync is on by default";
  // The one source in this store is of kind "fs", so no bookmark source is counted.
  EXPECT_EQ(st.bookmarks->sources, 0u);
}

// Bookmark items: `pages` addresses, each bookmarked in both files.
struct Bookmarks {
  std::vector<std::int64_t> second_file_items;
};

// Both files get the same addresses under different titles, so each address has two places. On a
// fresh store the first file's items come first, and the dead-link test counts on their ids being
// 1, 2, 3.
Bookmarks add_bookmarks(Shared& s, int pages) {
  Bookmarks out;
  for (int file = 0; file < 2; ++file) {
    const auto source = *s.store.ensure_source("bookmark", fmt::format("/lib/browser{}/Bookmarks", file));
    std::vector<tavo_core::model::ItemMeta> metas;
    for (int p = 0; p < pages; ++p) {
      tavo_core::model::ItemMeta m;
      m.uri = fmt::format("https://example.com/page{}", p);
      m.title = fmt::format("Page {} in file {}", p, file);
      m.kind = "bookmark";
      metas.push_back(m);
    }
    auto ids = s.store.upsert_items(source, metas);
    // Deleting just these leaves one place for each address, which is no longer a duplicate.
    if (file == 1) out.second_file_items = *ids;
  }
  return out;
}

TEST(BookmarkDuplicates, OneSnapshotWhileItemsAreDeleted) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  const auto marks = add_bookmarks(*s, 60);
  auto before = srv::bookmark_duplicates(*s);
  ASSERT_TRUE(answer_of<tavo_ipc::response::Duplicates>(before));
  // 60 addresses in two files are 120 items but 60 groups, each listing the first file's place
  // first.
  EXPECT_EQ(answer_of<tavo_ipc::response::Duplicates>(before)->groups.size(), 60u);
  EXPECT_EQ(answer_of<tavo_ipc::response::Duplicates>(before)->groups[0].places[0].source,
            "/lib/browser0/Bookmarks");

  std::atomic<bool> done{false};
  std::thread deleter([&] {
    for (auto id : marks.second_file_items) {
      // One id per call makes each deletion a separate change, so a read can fall between any two
      // of the 60.
      const std::int64_t one[] = {id};
      EXPECT_TRUE(s->store.delete_items(one));
    }
    done.store(true);
  });
  int reads = 0;
  // The second condition forces one read even if the thread has finished before the loop starts.
  while (!done.load() || reads == 0) {
    auto r = srv::bookmark_duplicates(*s);
    const auto* d = answer_of<tavo_ipc::response::Duplicates>(r);
    ASSERT_TRUE(d);
    for (const auto& g : d->groups) {
      // A group of one would mean the addresses and their places were read from different states
      // of the store: the address still counted twice, but one of its items already gone.
      ASSERT_GE(g.places.size(), 2u) << g.url;
      // The titles in the store are never empty, so an empty one here would belong to an item
      // deleted in the middle of the read.
      for (const auto& p : g.places) ASSERT_FALSE(p.title.empty()) << g.url << " item " << p.item_id;
    }
    ++reads;
  }
  deleter.join();
  EXPECT_TRUE(answer_of<tavo_ipc::response::Duplicates>(srv::bookmark_duplicates(*s))->groups.empty());
}

TEST(BookmarkDeadLinks, OnlyLiveItemsMarkedDeadByTitle) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  add_bookmarks(*s, 3);
  auto sources = *s->store.list_sources();
  // No item has this key, so the lookup must come back empty and not fail or match everything.
  auto all = *s->store.find_extra_eq("bookmark", "$.missing", "x", 100);
  EXPECT_TRUE(all.empty());
  // Items 1 and 2 dead, item 3 alive.
  ASSERT_TRUE(s->store.merge_extra(1, {{"link", {{"status", "dead"}}}}));
  ASSERT_TRUE(s->store.merge_extra(2, {{"link", {{"status", "dead"}}}}));
  ASSERT_TRUE(s->store.merge_extra(3, {{"link", {{"status", "ok"}}}}));
  auto r = srv::bookmark_dead_links(*s);
  const auto* d = answer_of<tavo_ipc::response::DeadLinks>(r);
  ASSERT_TRUE(d);
  // The store holds six items. Item 3 has another status and items 4 to 6 have no "link" at all,
  // so neither kind may appear.
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[0].title, "Page 0 in file 0");
  // Here the source is the kind "bookmark", unlike a duplicate's place, whose source is the path
  // of the bookmark file.
  EXPECT_EQ(d->items[0].source, "bookmark");
}

TEST(ResolveFolder, NeverLeavesTheRoots) {
  tavo_test::TempDir dir;
  // Made canonical first because the temporary directory may itself lie behind a link, and the
  // expected paths are compared in resolved form.
  const fs::path root = fs::canonical(dir.path()) / "root";
  fs::create_directories(root / "docs" / "inner");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink("/etc", root / "to_etc");
  // A link is judged by its target: this one stays inside the root and is followed, while to_etc
  // leads out and is refused.
  fs::create_directory_symlink(root / "docs", root / "to_docs");
  const std::vector<fs::path> roots{root};
  // There are three outcomes: a path; no path with `outside` true, a refusal; and no path with
  // `outside` false, a relative name that does not exist.
  struct Case {
    std::string text;
    std::optional<fs::path> want;
    bool outside;
  };
  // For example, "docs/../../outside" goes from root/docs up to root, up again to the temporary
  // directory, then into a folder that does exist, so the refusal comes from its position and not
  // from its absence.
  const Case cases[] = {
      {"docs", root / "docs", false},
      {"docs/inner/..", root / "docs", false},
      {"to_docs", root / "docs", false},
      {"..", std::nullopt, true},
      {"../..", std::nullopt, true},
      {"to_etc", std::nullopt, true},
      {"docs/../../outside", std::nullopt, true},
      {"missing", std::nullopt, false},
      {root.string() + "/docs/inner/../", root / "docs", false},
      {root.string() + "/to_etc", std::nullopt, true},
      {"/etc", std::nullopt, true},
      {"/", std::nullopt, true},
      {root.string() + "/gone", root / "gone", false},  // inside a root: a missing folder lists nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each case, so a true value can come only from this call.
    bool outside = false;
    EXPECT_EQ(srv::resolve_folder(c.text, roots, &outside), c.want);
    EXPECT_EQ(outside, c.outside);
  }
}

// A folder whose name is not UTF-8, reached through a link whose name is.
fs::path non_utf8_link(const tavo_test::TempDir& dir) {
  // The byte e9 opens a three-byte UTF-8 sequence and nothing follows it, so the name is not valid
  // UTF-8. The file system must accept such bytes.
  const fs::path bad = dir.path() / std::string("caf\xe9");
  fs::create_directories(bad);
  // The plain name lets the path travel as request text; the bad bytes show up only once the link
  // is resolved.
  const fs::path link = dir.path() / "cafe-link";
  fs::create_directory_symlink(bad, link);
  return link;
}

TEST(SetSettings, RefusalsWriteNothing) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  const std::string original = "# mine\nmode = \"eco\"\n";
  std::ofstream(dir / "config.toml") << original;
  const fs::path link = non_utf8_link(dir);
  struct Case {
    std::vector<std::string> sensitive;
    std::string mode, model, want;
  };
  // The second case is wrong in both mode and model and expects the mode's message, which fixes
  // the order of those two checks.
  const Case cases[] = {
      {{}, "Deny", "e5-small", "未知敏感目录模式 \"Deny\"（outline / deny）"},
      {{}, "Deny", "e5", "未知敏感目录模式 \"Deny\"（outline / deny）"},
      {{"~/secret"}, "deny", "e5-small", "敏感目录要用绝对路径：~/secret"},
      {{"rel/x"}, "deny", "e5-small", "敏感目录要用绝对路径：rel/x"},
      {{}, "deny", "e5", "未知语义模型 \"e5\"（bge-m3 / e5-small）"},
      {{link.string()},
       "outline",
       "e5-small",
       link.string() + "：Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    tavo_ipc::Settings set{false, c.sensitive, c.mode, tavo_ipc::SchedulerMode::Eco, c.model};
    auto r = srv::set_settings(*s, set);
    ASSERT_TRUE(error_of(r));
    EXPECT_EQ(error_of(r)->code, "invalid_request");
    EXPECT_EQ(error_of(r)->message, c.want);
  }
  // Compared byte for byte, with its comment line, so even a rewrite with equal values would be
  // noticed if it changed the layout.
  EXPECT_EQ(read_text(dir / "config.toml"), original);
  EXPECT_FALSE(s->restart.load());
  EXPECT_FALSE(s->shutdown.load());
}

TEST(SetSettings, WritesNormalisedFoldersAndStops) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  // The file starts with a comment, an old mode and a table that the request does not touch; the
  // first and last must survive the edit.
  std::ofstream(dir / "config.toml") << "# mine\nmode = \"eco\" # old\n[http]\nport = 1234\n";
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The alias exists and is resolved to its target. The second folder does not exist, yet it is
  // accepted and cleaned as text: "/nonexistent/a/../b/" becomes "/nonexistent/b".
  tavo_ipc::Settings set{true,
                         {(dir / "alias").string(), "/nonexistent/a/../b/"},
                         "deny",
                         tavo_ipc::SchedulerMode::Aggressive,
                         "bge-m3"};
  auto r = srv::set_settings(*s, set);
  ASSERT_TRUE(answer_of<tavo_ipc::response::Ok>(r)) << (error_of(r) ? error_of(r)->message : "");
  const std::string text = read_text(dir / "config.toml");
  EXPECT_NE(text.find("# mine\n"), std::string::npos);
  EXPECT_NE(text.find("port = 1234"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("sensitive = [\"{}\", \"/nonexistent/b\"]",
                                  fs::canonical(dir / "real").string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("mode = \"aggressive\""), std::string::npos);
  EXPECT_NE(text.find("model = \"bge-m3\""), std::string::npos);
  // A successful write asks for both a stop and a restart; the refused requests above leave both
  // flags false.
  EXPECT_TRUE(s->restart.load());
  EXPECT_TRUE(s->shutdown.load());
}

TEST(SetSettings, EnvironmentOverridesRefuseEverything) {
  tavo_test::TempDir dir;
  tavo_daemon::config::Config c;
  // The names are put straight into the config, so the test does not depend on the real
  // environment.
  c.env_overrides = {"TAVO_SENSITIVE", "TAVO_MODE"};
  auto s = record(dir, c);
  ASSERT_TRUE(s);
  auto got = srv::get_settings(*s);
  ASSERT_TRUE(answer_of<tavo_ipc::response::Settings>(got));
  EXPECT_FALSE(answer_of<tavo_ipc::response::Settings>(got)->editable);
  EXPECT_EQ(answer_of<tavo_ipc::response::Settings>(got)->reason,
            "由环境变量 TAVO_SENSITIVE、TAVO_MODE 指定，不能在界面里修改");
  // Sends back the very settings just read: even a request that changes nothing is refused.
  auto r = srv::set_settings(*s, answer_of<tavo_ipc::response::Settings>(got)->settings);
  ASSERT_TRUE(error_of(r));
  EXPECT_EQ(error_of(r)->message, "设置由环境变量 TAVO_SENSITIVE、TAVO_MODE 指定，不能在界面里修改");
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

TEST(SetRoots, RefusalsWriteNothing) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  std::ofstream(dir / "file.txt") << "x";
  const fs::path link = non_utf8_link(dir);
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::vector<std::string> roots;
    std::string want;
  };
  // A tilde is not expanded, so it counts as a relative path. Unlike a sensitive folder, a root
  // must exist and be a directory.
  const Case cases[] = {
      {{}, "至少要索引一个目录"},
      {{"~/Documents"}, "不是绝对路径：~/Documents"},
      {{"rel"}, "不是绝对路径：rel"},
      {{missing}, missing + "：No such file or directory (os error 2)"},
      {{(dir / "file.txt").string()}, "不是目录：" + (dir / "file.txt").string()},
      {{link.string()}, link.string() + "：Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = srv::set_roots(*s, c.roots);
    ASSERT_TRUE(error_of(r));
    EXPECT_EQ(error_of(r)->code, "invalid_request");
    EXPECT_EQ(error_of(r)->message, c.want);
  }
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
  EXPECT_FALSE(s->shutdown.load());
}

TEST(NormalizeRoots, SortsDropsRepeatsAndNestedRoots) {
  tavo_test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  for (const char* d : {"a/b", "a-x", "c"}) fs::create_directories(base / d);
  fs::create_directory_symlink(base / "c", base / "c-link");
  // The link becomes c, the two spellings of a/b become one, and a/b then falls away because a
  // contains it: five inputs, three roots. In byte order a-x stands between a and a/b, and it must
  // stay, since it shares only the letters of a and not the folder.
  auto r = srv::normalize_roots({(base / "c-link").string(), (base / "a/b/").string(),
                                 (base / "a-x").string(), (base / "a/b").string(), (base / "a").string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<fs::path>{base / "a", base / "a-x", base / "c"}));
}

TEST(GetRoots, CandidatesSortedWithoutHiddenExcludedOrFiles) {
  tavo_test::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  // Of these five, .git and Library are left out, as are the file and the link made next. A and a
  // need a case-sensitive file system to be two folders.
  for (const char* d : {".git", "Library", "b", "A", "a"}) fs::create_directories(home / d);
  std::ofstream(home / "file.txt") << "x";
  fs::create_directory_symlink(home / "b", home / "link-to-b");
  tavo_daemon_test::EnvGuard env;
  // Must be set before get_roots is called. The database lies beside this folder, not in it, so it
  // cannot turn up among the candidates.
  env.set("HOME", home.string());
  auto s = record(dir);
  ASSERT_TRUE(s);
  auto r = srv::get_roots(*s);
  const auto* roots = answer_of<tavo_ipc::response::Roots>(r);
  ASSERT_TRUE(roots) << (error_of(r) ? error_of(r)->message : "");
  std::vector<std::string> names;
  for (const auto& c : roots->candidates) names.push_back(c.name);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "b");
  EXPECT_EQ(roots->home, home.string());
  EXPECT_TRUE(roots->editable);
  EXPECT_EQ(roots->candidates[0].count, 0u);
}

}  // namespace

namespace {
TEST(SearchBounds, HugeQueryAnswers) {
  tavo_test::TempDir dir;
  auto s = record(dir);
  ASSERT_TRUE(s);
  const fs::path root = fs::canonical(dir.path());
  const auto source = *s->store.ensure_source("fs", root.native());
  std::ofstream(root / "river.txt") << "river";
  add_file(*s, source, (root / "river.txt").native());
  // Stored text, so snippets are built for the hit.
  tavo_core::model::Hash h;
  // The value is arbitrary; it only has to be the same when the content is stored and when item 1
  // is tied to it.
  h.bytes.fill(7);
  const std::string text = "river stone market " + std::string(3000, 'x');
  const std::vector<tavo_core::model::ChunkText> chunks{{text, 10}};
  ASSERT_TRUE(s->store.put_content(h, "text/plain", {}, chunks));
  ASSERT_TRUE(s->store.set_content_hash(1, h));
  ASSERT_TRUE(s->store.advance_level(1, 0, 1));
  s->state.store(tavo_daemon::State::Ready);
  std::string many;
  // 100000 times six bytes gives 600000 bytes of a single repeated word.
  for (int i = 0; i < 100000; ++i) many += "river ";
  const auto t0 = std::chrono::steady_clock::now();
  // These words are all different, so merging repeats cannot shorten this part. With the short
  // words after it, the query is close to 770000 bytes.
  for (int i = 0; i < 20000; ++i) many += fmt::format("w{} ", i);
  many += "ab cd ";
  for (int i = 0; i < 20000; ++i) many += "x ";
  // Only an answer without an error is required, since words such as w0 are not in the stored
  // text.
  auto r = srv::search(*s, many, {}, 10, {});
  EXPECT_TRUE(answer_of<tavo_ipc::response::Search>(r)) << (error_of(r) ? error_of(r)->message : "");
  // 6 * 50000 bytes is exactly 50000 whole copies of "river ", cut at a word's end and well inside
  // the first part.
  auto found = srv::search(*s, many.substr(0, 6 * 50000), {}, 10, {});
  ASSERT_TRUE(answer_of<tavo_ipc::response::Search>(found));
  EXPECT_EQ(answer_of<tavo_ipc::response::Search>(found)->hits.size(), 1u)
      << "repeated words are one condition";
  // The limit covers both searches and the building of the query's later parts.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}
}  // namespace
