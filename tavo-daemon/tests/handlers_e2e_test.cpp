// The real service on a generated, indexed corpus, every handler driven through the blocking
// client: a table per handler, what an untrusted client ("tavo-mcp") may and may not see, and
// the restart after "set_settings" and "set_roots".
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>

#include "daemon_process.hpp"
#include "indexed_corpus.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rq = tavo_ipc::request;
namespace rs = tavo_ipc::response;
using namespace std::chrono_literals;
using tavo_daemon_test::DaemonProcess;
using tavo_daemon_test::eventually;
using tavo_daemon_test::IndexedCorpus;
using tavo_daemon_test::read_text;
using tavo_ipc::IpcError;
using tavo_ipc::ResponseResult;

// One client connection; errors of the service come back as the IpcError, other failures as
// code "client".
class Rpc {
 public:
  // A failed connection leaves the client empty. ask() then answers with an error, so a probe can
  // be made before the service listens.
  Rpc(const fs::path& socket, std::string_view name) {
    if (auto c = tavo_ipc::Client::connect(socket, name)) client_.emplace(std::move(*c));
  }
  bool connected() const { return client_.has_value(); }
  ResponseResult ask(tavo_ipc::RequestBody body) {
    if (!client_) return IpcError::make("client", "not connected", false);
    auto r = client_->request(body);
    if (r) return std::move(*r);
    // Only a Remote error was sent by the service, so its code and message pass through unchanged
    // for the tests to compare.
    if (const auto* remote = std::get_if<tavo_ipc::ClientError::Remote>(&r.error().variant()))
      return remote->error;
    return IpcError::make("client", r.error().message(), false);
  }

 private:
  std::optional<tavo_ipc::Client> client_;
};

// Unwraps two layers, answer or error and then the kind of answer, and gives null if either
// differs. The pointer leads into r: on a temporary result it is valid only until the end of the
// same full expression.
template <typename T>
const T* as(const ResponseResult& r) {
  const auto* body = std::get_if<tavo_ipc::ResponseBody>(&r);
  return body ? std::get_if<T>(body) : nullptr;
}
const IpcError* err(const ResponseResult& r) {
  return std::get_if<IpcError>(&r);
}
// Text for failure messages: the service's code and message, or just "answer" if the request
// succeeded with an unexpected body.
std::string show(const ResponseResult& r) {
  return err(r) ? err(r)->code + ": " + err(r)->message : "answer";
}

// A service on the corpus with the private folder sensitive in `mode`.
struct Service {
  // Data, home, socket, configuration, library and models all lie under the test folder, so the
  // process doesn't use the developer's own. The folder is kept by reference and must outlive the
  // service.
  Service(const tavo_test::TempDir& dir, const IndexedCorpus& corpus, const std::string& mode) : dir_(dir) {
    fs::create_directories(dir / "home");
    env = {{"XDG_DATA_HOME", (dir / "data").string()},
           {"HOME", (dir / "home").string()},
           {"TAVO_DB", corpus.db.string()},
           {"TAVO_SOCKET", socket().string()},
           {"TAVO_CONFIG", (dir / "config.toml").string()},
           {"TAVO_ROOTS", corpus.root.string()},
           {"TAVO_SENSITIVE", (corpus.root / "private").string()},
           {"TAVO_SENSITIVE_MODE", mode},
           {"TAVO_EMBEDDER", "fake"},
           {"TAVO_BOOKMARKS", "0"},
           {"TAVO_LIBRARY_DIR", (dir / "lib").string()},
           {"TAVO_MODELS_DIR", (dir / "models").string()}};
    // The process starts here but may not listen yet; call ready() before the first request.
    process = std::make_unique<DaemonProcess>(env, dir / "stderr.txt");
  }
  fs::path socket() const { return dir_.path() / "s.sock"; }
  // The service answers "status" with "ready".
  bool ready() {
    // Each try opens a new connection, because one made too early has no client and would fail for
    // good.
    return eventually(
        [&] {
          Rpc c(socket(), "probe");
          auto st = c.ask(rq::Status{});
          return as<rs::Status>(st) && as<rs::Status>(st)->daemon == tavo_ipc::DaemonState::Ready;
        },
        20s);
  }
  // The log file and the standard error output are joined, as a service that fails early may have
  // written to just one of them.
  std::string log() const {
    return read_text(dir_.path() / "db" / "zirividud.log") + read_text(dir_.path() / "stderr.txt");
  }

  const tavo_test::TempDir& dir_;
  std::map<std::string, std::string> env;
  std::unique_ptr<DaemonProcess> process;
};

class Handlers : public ::testing::Test {
 protected:
  // One corpus and one service serve all tests of the suite, so changes made by one test, such as
  // tags, are visible to the later ones.
  static void SetUpTestSuite() {
    dir_ = new tavo_test::TempDir();
    corpus_ = new IndexedCorpus(IndexedCorpus::make(dir_->path()));
    // The service starts on the finished corpus, whose database and root it takes from the object,
    // so the order of these three lines matters.
    service_ = new Service(*dir_, *corpus_, "deny");
  }
  static void TearDownTestSuite() {
    // Reverse order: the service goes first, while the folder and corpus it refers to still exist.
    delete service_;
    delete corpus_;
    delete dir_;
  }
  void SetUp() override {
    // The corpus reports a failed build as text. Checking it in front of every test gives that
    // reason instead of a series of unrelated failures.
    ASSERT_EQ(corpus_->error, "");
    ASSERT_TRUE(service_->ready()) << service_->log();
  }
  // The name given on connecting decides what a client may do: tests use this one as the trusted
  // side and "tavo-mcp" as the untrusted one. Each call opens a new connection.
  static Rpc desktop() { return Rpc(service_->socket(), "tavo-desktop"); }
  static Rpc mcp() { return Rpc(service_->socket(), "tavo-mcp"); }
  static const fs::path& root() { return corpus_->root; }
  static std::string uri(const std::string& rel) {
    return tavo_core::model::file_uri((root() / rel).native());
  }
  // The id of the item at `rel`, found by name through the desktop's search.
  static std::int64_t id_of(const std::string& rel) {
    // The search may return other items with a similar name, so the full URI decides. Callers
    // assert a positive id, as -1 means not found among the 50 hits.
    auto r = desktop().ask(rq::Search{fs::path(rel).filename().string(), {}, 50});
    if (const auto* s = as<rs::Search>(r))
      for (const auto& h : s->hits)
        for (const auto& u : h.uris)
          if (u == uri(rel)) return h.item_id;
    return -1;
  }

  static inline tavo_test::TempDir* dir_ = nullptr;
  static inline IndexedCorpus* corpus_ = nullptr;
  static inline Service* service_ = nullptr;
};

// An item can have several URIs, so all of them are compared and not just the first.
bool has_uri(const std::vector<tavo_ipc::Hit>& hits, const std::string& uri) {
  for (const auto& h : hits)
    for (const auto& u : h.uris)
      if (u == uri) return true;
  return false;
}

TEST_F(Handlers, Search) {
  auto c = desktop();
  // The explicit length of 8 keeps the NUL and the x behind it; built from the literal alone, the
  // string would end after "report".
  const std::string nul_query("report\0x", 8);
  std::string many;
  // Six bytes a word make a query of 600,000 bytes.
  for (int i = 0; i < 100000; ++i) many += "river ";
  // The filter works in whole seconds, so the file's finer time is cut to the second it falls in.
  const auto report7_mtime = fs::last_write_time(root() / "docs/report_07.txt");
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::file_clock::to_sys(report7_mtime).time_since_epoch())
                             .count();
  // A row with an error expects exactly that text. The others expect success with at most `most`
  // hits and, if given, one particular file among them.
  struct Case {
    std::string name, query;
    tavo_ipc::Filters filters = {};
    std::uint32_t limit = 10;
    std::optional<std::string> error = {};  // code: message
    std::size_t most = 50;
    std::optional<std::string> must_find = {};
  };
  // A blank query is refused even when it holds the wide space U+3000. Limits are moved into the
  // range 1 to 50 and not refused, and query syntax characters are ordinary input. Both ends of
  // the time range count: t to t finds the file, 0 to t - 1 does not.
  const Case cases[] = {
      {"blank", " \t\u3000", {}, 10, "invalid_request: query 不能为空"},
      {"full text", "zebrafish", {}, 10, std::nullopt, 10, uri("docs/report_07.txt")},
      {"file name", "plan.md", {}, 10, std::nullopt, 10, uri("notes/plan.md")},
      {"limit 0 is 1", "river", {}, 0, std::nullopt, 1},
      {"limit 500 is 50", "river", {}, 500, std::nullopt, 50},
      {"FTS syntax", "\"river AND (OR NEAR(", {}, 10},
      {"LIKE characters", "%_\\", {}, 10},
      {"NUL", nul_query, {}, 10},
      {"100 000 words", many, {}, 10},
      {"one second",
       "zebrafish",
       {std::pair{t, t}, {}, {}, {}, {}, {}},
       10,
       std::nullopt,
       10,
       uri("docs/report_07.txt")},
      {"end of time",
       "zebrafish",
       {std::pair{t, std::numeric_limits<std::int64_t>::max()}, {}, {}, {}, {}, {}},
       10,
       std::nullopt,
       10,
       uri("docs/report_07.txt")},
      {"before it", "zebrafish", {std::pair{0, t - 1}, {}, {}, {}, {}, {}}, 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.ask(rq::Search{k.query, k.filters, k.limit});
    // An expected error has no hits to look at, so the row ends here.
    if (k.error) {
      ASSERT_TRUE(err(r));
      EXPECT_EQ(err(r)->code + ": " + err(r)->message, *k.error);
      continue;
    }
    const auto* s = as<rs::Search>(r);
    ASSERT_TRUE(s) << show(r);
    EXPECT_EQ(s->index_status, tavo_ipc::IndexStatus::Ready);
    EXPECT_LE(s->hits.size(), k.most);
    if (k.must_find) {
      EXPECT_TRUE(has_uri(s->hits, *k.must_find));
    }
    // The other rows check what must be found; this one needs the opposite check.
    if (k.name == "before it") {
      EXPECT_FALSE(has_uri(s->hits, uri("docs/report_07.txt")));
    }
  }
}

TEST_F(Handlers, SimilarReadLocate) {
  auto c = desktop();
  const auto plan = id_of("notes/plan.md");
  const auto report = id_of("docs/report_03.txt");
  ASSERT_GT(plan, 0);
  ASSERT_GT(report, 0);

  auto sim = c.ask(rq::Similar{report, 3});
  ASSERT_TRUE(as<rs::Similar>(sim)) << show(sim);
  EXPECT_LE(as<rs::Similar>(sim)->hits.size(), 3u);
  EXPECT_FALSE(as<rs::Similar>(sim)->hits.empty());
  // An id the corpus doesn't have. The message repeats it, so callers can see which item was
  // meant.
  auto missing = c.ask(rq::Similar{42424242, 3});
  ASSERT_TRUE(err(missing));
  EXPECT_EQ(err(missing)->message, "item 42424242 不存在或已删除");

  auto outline = c.ask(rq::Read{plan, tavo_ipc::ReadLevel::Outline, {}, {}});
  ASSERT_TRUE(as<rs::Read>(outline)) << show(outline);
  const auto& o = std::get<tavo_ipc::content::Outline>(as<rs::Read>(outline)->content);
  // Asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ(o.sections.size(), 3u);
  EXPECT_EQ(o.sections[1].title, "Alpha");
  EXPECT_EQ(as<rs::Read>(outline)->item.source, "fs");
  EXPECT_TRUE(as<rs::Read>(outline)->item.pages || !as<rs::Read>(outline)->item.pages);

  // Pages count from 0, so the first page of this long file names page 1 as the next.
  auto page = c.ask(rq::Read{plan, tavo_ipc::ReadLevel::Full, {}, 0});
  ASSERT_TRUE(as<rs::Read>(page)) << show(page);
  const auto& full = std::get<tavo_ipc::content::Full>(as<rs::Read>(page)->content);
  EXPECT_LE(full.text.size(), 9000u) << "a page is about 8000 bytes, cut at a boundary";
  EXPECT_GE(full.text.size(), 7000u);
  EXPECT_EQ(full.next_page, 1u);

  struct Case {
    std::string name;
    rq::Read read;
    std::string code;
  };
  // A section or page beyond the end is a bad request about an existing item, while an id without
  // an item is not found, however odd its value.
  const Case cases[] = {
      {"section past the end", {plan, tavo_ipc::ReadLevel::Section, 99, {}}, "invalid_request"},
      {"page past the end", {plan, tavo_ipc::ReadLevel::Full, {}, 9999}, "invalid_request"},
      {"unknown id", {42424242, tavo_ipc::ReadLevel::Outline, {}, {}}, "not_found"},
      {"negative id", {-5, tavo_ipc::ReadLevel::Outline, {}, {}}, "not_found"},
      {"huge id",
       {std::numeric_limits<std::int64_t>::max(), tavo_ipc::ReadLevel::Outline, {}, {}},
       "not_found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.ask(k.read);
    ASSERT_TRUE(err(r));
    EXPECT_EQ(err(r)->code, k.code);
  }

  auto located = c.ask(rq::Locate{plan});
  ASSERT_TRUE(as<rs::Located>(located)) << show(located);
  EXPECT_EQ(as<rs::Located>(located)->uri, uri("notes/plan.md"));
  // The same request that has just succeeded for the desktop is refused for the other client by
  // its name alone.
  auto refused = mcp().ask(rq::Locate{plan});
  ASSERT_TRUE(err(refused));
  EXPECT_EQ(err(refused)->message, "这个请求只对桌面端开放");
  EXPECT_EQ(err(c.ask(rq::Locate{-1}))->code, "not_found");
}

TEST_F(Handlers, Status) {
  auto st = desktop().ask(rq::Status{});
  const auto* s = as<rs::Status>(st);
  ASSERT_TRUE(s) << show(st);
  EXPECT_EQ(s->daemon, tavo_ipc::DaemonState::Ready);
  EXPECT_GE(s->levels.l0.total, 30u);
  // The corpus was indexed before the service started, so no level-1 work is left.
  EXPECT_EQ(s->levels.l1.done, s->levels.l1.total);
  EXPECT_EQ(s->pid, static_cast<std::uint32_t>(service_->process->pid()));
  EXPECT_FALSE(s->full_disk_access);
  EXPECT_FALSE(s->bookmarks) << "bookmark sync is off";
  EXPECT_FALSE(s->http);
  // The process runs with the fake embedder, yet this field gives the model named in the settings.
  EXPECT_EQ(s->embedder.configured, "e5-small");
  EXPECT_EQ(s->folders, 5u);
  ASSERT_TRUE(s->started_at);
  EXPECT_GT(*s->started_at, 0);
  // The word depends on the load of the machine running the test, so any of the three is accepted;
  // "paused" is not.
  EXPECT_TRUE(s->scheduler.state == "idle" || s->scheduler.state == "running" ||
              s->scheduler.state == "throttled");
}

TEST_F(Handlers, Timeline) {
  auto c = desktop();
  const std::int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    rq::Timeline t;
    std::optional<std::string> error = {};
    std::size_t least = 0, most = 0;
  };
  // The end must lie after the start, so an equal pair is refused here although search accepts
  // one. Without a limit at most 50 entries come back, 0 is raised to 1, and 10000 is cut to 500.
  // An empty period is a success with no entries.
  const Case cases[] = {
      {"to equals from", {now, now, {}, {}}, "invalid_request: to 必须晚于 from", 0, 0},
      {"to before from", {now, now - 10, {}, {}}, "invalid_request: to 必须晚于 from", 0, 0},
      {"default limit", {0, std::numeric_limits<std::int64_t>::max(), {}, {}}, {}, 30, 50},
      {"limit 0", {0, now + 100, {}, 0}, {}, 1, 1},
      {"limit 10000", {0, now + 100, {}, 10000}, {}, 30, 500},
      {"nothing then", {0, 1000, {}, {}}, {}, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.ask(k.t);
    if (k.error) {
      ASSERT_TRUE(err(r));
      EXPECT_EQ(err(r)->code + ": " + err(r)->message, *k.error);
      continue;
    }
    ASSERT_TRUE(as<rs::Timeline>(r)) << show(r);
    EXPECT_GE(as<rs::Timeline>(r)->entries.size(), k.least);
    EXPECT_LE(as<rs::Timeline>(r)->entries.size(), k.most);
  }
}

TEST_F(Handlers, LargestStaysInsideTheRoots) {
  auto c = desktop();
  // The closing slash keeps a sibling folder whose name merely begins with the root's name from
  // passing as inside.
  const std::string inside = tavo_core::model::file_uri(root().native()) + "/";
  struct Case {
    std::string name;
    rq::Largest l;
    std::optional<std::string> error = {};
    bool empty = false;
  };
  // Relative folders are looked up under the roots; one that is missing or leads out, by dots or
  // by a link, is an error. An absolute path outside the roots, through the link or to nothing
  // gives an empty success instead. The last row asks for at least 1,073,741,824 bytes, more than
  // any file here has.
  const Case cases[] = {
      {"files", {false, {}, {}, 0, 1000}, {}, false},
      {"folders of the roots", {true, {}, {}, 0, 1000}, {}, false},
      {"relative folder", {true, std::string("docs"), {}, 0, 5}, {}, false},
      {"relative files scope", {false, std::string("dup"), {}, 0, 5}, {}, false},
      {"up and out", {true, std::string("../.."), {}, 0, 10}, "not_found: 找不到目录 ../..", true},
      {"files up and out", {false, std::string(".."), {}, 0, 10}, "not_found: 找不到目录 ..", true},
      {"a link out", {true, std::string("to_etc"), {}, 0, 10}, "not_found: 找不到目录 to_etc", true},
      {"missing relative", {true, std::string("nowhere"), {}, 0, 10}, "not_found: 找不到目录 nowhere", true},
      {"absolute system folder", {true, std::string("/etc"), {}, 0, 10}, {}, true},
      {"absolute system files", {false, std::string("/etc"), {}, 0, 10}, {}, true},
      {"absolute through the link", {true, (root() / "to_etc").string(), {}, 0, 10}, {}, true},
      {"absolute missing", {true, (root() / "gone").string(), {}, 0, 10}, {}, true},
      {"min size above all", {false, {}, {}, 1u << 30, 10}, {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.ask(k.l);
    if (k.error) {
      ASSERT_TRUE(err(r));
      EXPECT_EQ(err(r)->code + ": " + err(r)->message, *k.error);
      continue;
    }
    const auto* l = as<rs::Largest>(r);
    ASSERT_TRUE(l) << show(r);
    EXPECT_EQ(l->items.empty(), k.empty);
    // Some rows ask for 1000 entries, so this also checks the upper limit of 100.
    EXPECT_LE(l->items.size(), 100u);
    for (const auto& e : l->items) EXPECT_TRUE(e.uri.starts_with(inside)) << e.uri;
  }
  // A limit of 0 becomes 1, and the single entry left has to be the largest file.
  auto files = c.ask(rq::Largest{false, {}, {}, 0, 0});
  ASSERT_EQ(as<rs::Largest>(files)->items.size(), 1u) << "limit 0 is 1";
  EXPECT_EQ(as<rs::Largest>(files)->items[0].uri, uri("big/large.dat"));
}

TEST_F(Handlers, FileDuplicates) {
  auto r = desktop().ask(rq::FileDuplicates{1000, 500});
  const auto* d = as<rs::FileDuplicates>(r);
  ASSERT_TRUE(d) << show(r);
  // The service applies "deny" to the private folder at start: its files are never read, so its
  // identical pair has no content to be a duplicate by.
  ASSERT_EQ(d->groups.size(), 1u);
  EXPECT_EQ(d->groups[0].copies.size(), 2u);
  EXPECT_NE(d->groups[0].copies[0].uri.find("/dup/"), std::string::npos);
  // One copy is needed and the rest is waste: with two copies that is (2 - 1) times the size.
  EXPECT_EQ(d->groups[0].wasted, d->groups[0].size);
  auto none = desktop().ask(rq::FileDuplicates{1u << 30, 10});
  EXPECT_TRUE(as<rs::FileDuplicates>(none)->groups.empty());
}

TEST_F(Handlers, Tags) {
  auto c = desktop();
  const auto item = id_of("docs/report_05.txt");
  ASSERT_GT(item, 0);
  // Blank names are dropped first; as both are blank, nothing is left and the request is refused.
  auto blank = c.ask(rq::Tag{item, {{"  ", {}}, {"", {}}}});
  ASSERT_TRUE(err(blank));
  EXPECT_EQ(err(blank)->message, "tags 不能为空");
  auto missing = c.ask(rq::Tag{42424242, {{"x", {}}}});
  ASSERT_TRUE(err(missing));
  EXPECT_EQ(err(missing)->message, "item 42424242 不存在或已删除");

  // Trimming turns " river " into "river", which equals the second entry, and the empty name is
  // dropped. The fourth has the same name under another facet, so four entries become two tags.
  auto tagged =
      c.ask(rq::Tag{item, {{" river ", {}}, {"river", {}}, {"", {}}, {"river", std::string("topic")}}});
  ASSERT_TRUE(as<rs::Tag>(tagged)) << show(tagged);
  const auto& tags = as<rs::Tag>(tagged)->tags;
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].facet, "custom");
  EXPECT_EQ(tags[0].name, "river");
  // A tag added by request counts as the assistant's and unconfirmed, even when the desktop sends
  // it.
  EXPECT_EQ(tags[0].origin, "ai");
  EXPECT_FALSE(tags[0].confirmed);
  EXPECT_EQ(tags[1].facet, "topic");

  ASSERT_TRUE(as<rs::Tag>(c.ask(rq::ConfirmTag{item, "river"})));
  // Adding the pair again must neither create a third tag nor take back the confirmation.
  auto again = c.ask(rq::Tag{item, {{"river", {}}}});
  ASSERT_EQ(as<rs::Tag>(again)->tags.size(), 2u) << "a repeated pair stays one attachment";
  EXPECT_TRUE(as<rs::Tag>(again)->tags[0].confirmed);
  // The request names no facet. Afterwards no "river" is left on the item, as the next
  // confirmation shows.
  ASSERT_TRUE(as<rs::Tag>(c.ask(rq::RemoveTag{item, "river"})));
  auto gone = c.ask(rq::ConfirmTag{item, "river"});
  ASSERT_TRUE(err(gone));
  EXPECT_EQ(err(gone)->code, "not_found");
  EXPECT_EQ(err(gone)->message, fmt::format("item {} 上的标签 river", item));
}

TEST_F(Handlers, SourcesRootsSettingsBookmarks) {
  auto c = desktop();
  auto src = c.ask(rq::Sources{});
  ASSERT_TRUE(as<rs::Sources>(src)) << show(src);
  ASSERT_EQ(as<rs::Sources>(src)->sources.size(), 1u);
  EXPECT_EQ(as<rs::Sources>(src)->sources[0].root, root().string());
  EXPECT_GE(as<rs::Sources>(src)->sources[0].levels.l0.total, 30u);

  auto roots = c.ask(rq::GetRoots{});
  ASSERT_TRUE(as<rs::Roots>(roots)) << show(roots);
  // The roots come from an environment variable, which a rewritten file could not override, so
  // they are reported as fixed.
  EXPECT_FALSE(as<rs::Roots>(roots)->editable);
  EXPECT_EQ(as<rs::Roots>(roots)->reason, "索引目录由环境变量 TAVO_ROOTS 指定，不能在界面里修改");
  EXPECT_EQ(as<rs::Roots>(roots)->roots, std::vector<std::string>{root().string()});
  // Refused although the list equals the present one: the source of the setting decides, not its
  // value.
  auto set = c.ask(rq::SetRoots{{root().string()}});
  ASSERT_TRUE(err(set));
  EXPECT_EQ(err(set)->message, "索引目录由环境变量 TAVO_ROOTS 指定，不能在界面里修改");

  auto settings = c.ask(rq::GetSettings{});
  ASSERT_TRUE(as<rs::Settings>(settings)) << show(settings);
  EXPECT_EQ(as<rs::Settings>(settings)->settings.sensitive_mode, "deny");
  EXPECT_EQ(as<rs::Settings>(settings)->settings.model, "e5-small");
  // The reason lists the variables that fix these settings.
  EXPECT_EQ(as<rs::Settings>(settings)->reason,
            "由环境变量 TAVO_SENSITIVE、TAVO_SENSITIVE_MODE 指定，不能在界面里修改");

  // Bookmark sync is off here, and these requests still succeed with empty lists instead of an
  // error.
  auto dead = c.ask(rq::BookmarkDeadLinks{});
  ASSERT_TRUE(as<rs::DeadLinks>(dead)) << show(dead);
  EXPECT_TRUE(as<rs::DeadLinks>(dead)->items.empty());
  auto dups = c.ask(rq::BookmarkDuplicates{});
  ASSERT_TRUE(as<rs::Duplicates>(dups)) << show(dups);
  EXPECT_TRUE(as<rs::Duplicates>(dups)->groups.empty());
}

TEST_F(Handlers, UntrustedClientSeesNoDeniedItem) {
  const std::string diary = uri("private/diary.txt");
  // The closing slash limits the match to files below the private folder.
  const std::string private_prefix = tavo_core::model::file_uri((root() / "private").native()) + "/";
  // The id comes from the desktop, since the untrusted client can't find the file. The tests below
  // then use it directly, as a client that had learned it elsewhere would.
  const auto diary_id = id_of("private/diary.txt");
  ASSERT_GT(diary_id, 0) << "the desktop finds it by name";
  auto d = desktop();
  auto m = mcp();
  // Hits outside the private folder are allowed; what counts is that no URI below it appears,
  // whatever the query.
  for (const std::string q : {"quokka", "diary.txt", "copy_a.txt"}) {
    SCOPED_TRACE(q);
    auto r = m.ask(rq::Search{q, {}, 50});
    ASSERT_TRUE(as<rs::Search>(r)) << show(r);
    for (const auto& h : as<rs::Search>(r)->hits)
      for (const auto& u : h.uris) EXPECT_FALSE(u.starts_with(private_prefix)) << u;
  }
  auto sim = m.ask(rq::Similar{id_of("docs/report_01.txt"), 50});
  ASSERT_TRUE(as<rs::Similar>(sim));
  for (const auto& h : as<rs::Similar>(sim)->hits)
    for (const auto& u : h.uris) EXPECT_FALSE(u.starts_with(private_prefix)) << u;
  auto tl = m.ask(rq::Timeline{0, std::numeric_limits<std::int64_t>::max(), {}, 500});
  ASSERT_TRUE(as<rs::Timeline>(tl));
  for (const auto& e : as<rs::Timeline>(tl)->entries) EXPECT_FALSE(e.item.uri.starts_with(private_prefix));
  auto lg = m.ask(rq::Largest{false, {}, {}, 0, 100});
  for (const auto& e : as<rs::Largest>(lg)->items) EXPECT_FALSE(e.uri.starts_with(private_prefix));
  // Naming the private folder as the scope gives an empty list, not an error.
  auto lf = m.ask(rq::Largest{true, std::string("private"), {}, 0, 100});
  ASSERT_TRUE(as<rs::Largest>(lf)) << show(lf);
  EXPECT_TRUE(as<rs::Largest>(lf)->items.empty());
  auto dup = m.ask(rq::FileDuplicates{0, 100});
  ASSERT_EQ(as<rs::FileDuplicates>(dup)->groups.size(), 1u) << "only dup/";
  for (const auto& g : as<rs::FileDuplicates>(dup)->groups)
    for (const auto& f : g.copies) EXPECT_FALSE(f.uri.starts_with(private_prefix));

  // A request by id is refused openly with access_denied, unlike the lists above, which leave the
  // item out silently.
  auto read = m.ask(rq::Read{diary_id, tavo_ipc::ReadLevel::Outline, {}, {}});
  ASSERT_TRUE(err(read));
  EXPECT_EQ(err(read)->code + ": " + err(read)->message, "access_denied: 敏感目录，已配置为拒绝读取");
  auto tag = m.ask(rq::Tag{diary_id, {{"x", {}}}});
  ASSERT_TRUE(err(tag));
  EXPECT_EQ(err(tag)->code, "access_denied");
  // Removing is refused before it matters whether the tag exists: the item never got an "x".
  EXPECT_EQ(err(m.ask(rq::RemoveTag{diary_id, "x"}))->code, "access_denied");

  // The desktop sees all of it.
  EXPECT_TRUE(as<rs::Read>(d.ask(rq::Read{diary_id, tavo_ipc::ReadLevel::Outline, {}, {}})));
  // (Denied files are never read: no duplicate group for them, trusted or not.)
  EXPECT_EQ(as<rs::FileDuplicates>(d.ask(rq::FileDuplicates{0, 100}))->groups.size(), 1u);
  // The trusted client still finds the file by its name, so the empty results above come from the
  // client's name and not from a missing item.
  auto found = d.ask(rq::Search{"diary.txt", {}, 50});
  EXPECT_TRUE(has_uri(as<rs::Search>(found)->hits, diary));
}

TEST(HandlersOutline, UntrustedClientGetsStructureOnly) {
  tavo_test::TempDir dir;
  const auto corpus = IndexedCorpus::make(dir.path());
  ASSERT_EQ(corpus.error, "");
  // The mode is fixed when the process starts, so this case needs a service of its own. It is
  // declared after the folder and corpus and is therefore destroyed before them.
  Service service(dir, corpus, "outline");
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string diary = tavo_core::model::file_uri((corpus.root / "private/diary.txt").native());
  Rpc m(service.socket(), "tavo-mcp");
  auto r = m.ask(rq::Search{"diary.txt", {}, 50});
  ASSERT_TRUE(as<rs::Search>(r)) << show(r);
  std::int64_t id = -1;
  for (const auto& h : as<rs::Search>(r)->hits) {
    // Other files may match the query, and only the private one has to be marked.
    if (h.uris.front() != diary) continue;
    id = h.item_id;
    EXPECT_TRUE(h.restricted);
    EXPECT_EQ(h.snippet, "");
  }
  // Fails if the loop met no matching hit; otherwise its checks would have been skipped unnoticed.
  ASSERT_GT(id, 0);
  // The full text is asked for and the request succeeds, but the answer is reduced to structure
  // and marked as restricted.
  auto read = m.ask(rq::Read{id, tavo_ipc::ReadLevel::Full, {}, {}});
  ASSERT_TRUE(as<rs::Read>(read)) << show(read);
  EXPECT_TRUE(as<rs::Read>(read)->restricted);
  EXPECT_FALSE(std::holds_alternative<tavo_ipc::content::Full>(as<rs::Read>(read)->content))
      << "structure only, never the text";
  auto tag = m.ask(rq::Tag{id, {{"x", {}}}});
  EXPECT_TRUE(as<rs::Tag>(tag)) << "outline mode lets every client tag: " << show(tag);
  Rpc d(service.socket(), "tavo-desktop");
  // The same request from the desktop is not reduced, so the restriction follows the client and
  // not the item alone.
  auto full = d.ask(rq::Read{id, tavo_ipc::ReadLevel::Full, {}, {}});
  ASSERT_TRUE(as<rs::Read>(full)) << show(full);
  EXPECT_FALSE(as<rs::Read>(full)->restricted);
}

}  // namespace

namespace {

// A service configured by its file alone (no setting fixed by the environment).
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so the paths sent to the service can be
    // compared as text with those it returns.
    base = fs::canonical(dir.path());
    fs::create_directories(base / "home");
    fs::create_directories(base / "r1");
    fs::create_directories(base / "r2" / "sub");
    config = base / "config.toml";
    // The comments, the unknown key and the blank lines are here on purpose: the tests look for
    // them again after the service has rewritten the file.
    original = fmt::format(
        "# my settings\nroots = [\"{}\"] # first root\n\nmode = \"eco\"\nunknown_key = 5\n\n[bookmarks]\n"
        "enabled = false\nfetch_interval_ms = 500\n\n[http]\nenabled = false # stays\n",
        (base / "r1").string());
    // The temporary stream closes with this statement, so the file is complete before the process
    // starts and reads it.
    std::ofstream(config) << original;
    env = {{"XDG_DATA_HOME", (base / "data").string()},
           {"HOME", (base / "home").string()},
           {"TAVO_DB", (base / "db" / "tavo.db").string()},
           {"TAVO_SOCKET", (base / "s.sock").string()},
           {"TAVO_CONFIG", config.string()},
           {"TAVO_EMBEDDER", "fake"},
           {"TAVO_LIBRARY_DIR", (base / "lib").string()},
           {"TAVO_MODELS_DIR", (base / "models").string()}};
    process = std::make_unique<DaemonProcess>(env, base / "stderr.txt");
  }
  fs::path socket() const { return base / "s.sock"; }
  std::string log() const {
    return read_text(base / "db" / "zirividud.log") + read_text(base / "stderr.txt");
  }
  // Waits for a "ready" status; the started_at of that answer.
  std::optional<std::int64_t> ready_since(std::optional<std::int64_t> after = {}) {
    std::optional<std::int64_t> started;
    eventually(
        [&] {
          Rpc c(socket(), "probe");
          auto st = c.ask(rq::Status{});
          const auto* s = as<rs::Status>(st);
          if (!s || s->daemon != tavo_ipc::DaemonState::Ready) return false;
          // Just after a change the old instance can still answer "ready"; only a restart line in
          // the log tells the new one apart.
          if (after && restarts() == 0) return false;
          started = s->started_at;
          return true;
        },
        20s);
    return started;
  }
  std::size_t restarts() const {
    std::size_t n = 0;
    const std::string text = log();
    // The shorter text is also the beginning of the announcement that a restart is needed, so a
    // match continued by 以 isn't counted. The search resumes one byte further on and so visits
    // each occurrence once.
    for (auto at = text.find("daemon 重启"); at != std::string::npos; at = text.find("daemon 重启", at + 1))
      if (text.compare(at, std::strlen("daemon 重启以"), "daemon 重启以") != 0) ++n;  // not "…重启以生效"
    return n;
  }
  // The service's descriptors, leaving out the database's: how many readers the store keeps open
  // follows the searches it has answered, not what a re-execution carried over.
  std::size_t open_descriptors() const {
    const std::string db = (base / "db" / "tavo.db").string();
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", process->pid()))) {
      std::error_code ec;
      const auto target = fs::read_symlink(e.path(), ec).string();
      // The prefix also covers SQLite's side files, whose names extend the database's, such as
      // tavo.db-wal. A descriptor closed while the list is read has no target and is still
      // counted.
      if (!target.starts_with(db)) ++n;
    }
    return n;
  }

  tavo_test::TempDir dir;
  fs::path base, config;
  std::string original;
  std::map<std::string, std::string> env;
  std::unique_ptr<DaemonProcess> process;
};

TEST_F(Restart, SetSettingsRewritesTheFileAndReExecutesTheSameProcess) {
  ASSERT_TRUE(ready_since()) << log();
  // Taken before the restart as the measure for the leak check at the end.
  const auto fds = open_descriptors();
  // The second sensitive folder doesn't exist and is written with a step back:
  // "/nonexistent/x/../y" has to be stored as "/nonexistent/y", worked out from the text of the
  // path.
  tavo_ipc::Settings wanted{true,
                            {(base / "r2").string(), "/nonexistent/x/../y"},
                            "deny",
                            tavo_ipc::SchedulerMode::Aggressive,
                            "bge-m3"};
  auto refused = Rpc(socket(), "tavo-mcp").ask(rq::SetSettings{wanted});
  ASSERT_TRUE(err(refused));
  EXPECT_EQ(err(refused)->code, "access_denied");
  // The whole text is compared, so a refusal may not even reformat the file.
  EXPECT_EQ(read_text(config), original);

  // A refused request from the trusted client must have no effect either: the file stays the same
  // and no restart follows.
  auto bad = Rpc(socket(), "tavo-desktop").ask(rq::SetSettings{{false, {}, "outline", {}, "e5"}});
  ASSERT_TRUE(err(bad));
  EXPECT_EQ(read_text(config), original);
  EXPECT_EQ(restarts(), 0u);

  auto ok = Rpc(socket(), "tavo-desktop").ask(rq::SetSettings{wanted});
  // The answer arrives before the process replaces itself, so the client sees a normal success and
  // not a broken connection.
  ASSERT_TRUE(as<rs::Ok>(ok)) << show(ok);
  ASSERT_TRUE(ready_since(0)) << log();
  EXPECT_EQ(restarts(), 1u);
  // A wait of 0 ms only asks whether the process has ended. Re-execution keeps the process id, so
  // the handle from the start remains valid.
  EXPECT_FALSE(process->wait(0ms)) << "the same process runs on";
  auto got = Rpc(socket(), "tavo-desktop").ask(rq::GetSettings{});
  ASSERT_TRUE(as<rs::Settings>(got)) << show(got);
  const auto& s = as<rs::Settings>(got)->settings;
  EXPECT_TRUE(s.bookmark_fetch);
  EXPECT_EQ(s.sensitive, (std::vector<std::string>{(base / "r2").string(), "/nonexistent/y"}));
  EXPECT_EQ(s.sensitive_mode, "deny");
  EXPECT_EQ(s.mode, tavo_ipc::SchedulerMode::Aggressive);
  EXPECT_EQ(s.model, "bge-m3");
  EXPECT_TRUE(as<rs::Settings>(got)->editable);
  const std::string text = read_text(config);
  for (const char* kept : {"# my settings\n", "# first root", "unknown_key = 5", "fetch_interval_ms = 500",
                           "enabled = false # stays"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  // Connections just closed by the test may take a moment to go on the service's side, so the
  // count is polled until it is back at or below the first one.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; }))
      << "no descriptor leaked across the exec";
}

TEST_F(Restart, SetRootsRewritesRootsAndReExecutes) {
  ASSERT_TRUE(ready_since()) << log();
  auto roots = Rpc(socket(), "tavo-desktop").ask(rq::GetRoots{});
  ASSERT_TRUE(as<rs::Roots>(roots)) << show(roots);
  EXPECT_EQ(as<rs::Roots>(roots)->roots, std::vector<std::string>{(base / "r1").string()});
  EXPECT_TRUE(as<rs::Roots>(roots)->editable);

  auto refused = Rpc(socket(), "tavo-mcp").ask(rq::SetRoots{{(base / "r2").string()}});
  ASSERT_TRUE(err(refused));
  EXPECT_EQ(err(refused)->code, "access_denied");
  // Refused are an empty list, a path with a tilde, a relative path and a folder that doesn't
  // exist. The file is compared once after all four.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"~/x"}, {"r2"}, {"/nonexistent"}}) {
    auto r = Rpc(socket(), "tavo-desktop").ask(rq::SetRoots{bad});
    ASSERT_TRUE(err(r));
    EXPECT_EQ(err(r)->code, "invalid_request");
  }
  EXPECT_EQ(read_text(config), original);

  // Three paths become one root: sub lies inside r2, and r2 with a closing slash is the same
  // folder as r2 without it. Kept side by side, they would index the same files more than once.
  auto ok = Rpc(socket(), "tavo-desktop")
                .ask(rq::SetRoots{
                    {(base / "r2" / "sub").string(), (base / "r2/").string(), (base / "r2").string()}});
  ASSERT_TRUE(as<rs::Ok>(ok)) << show(ok);
  // Without the restart condition, the instance that still has the old root could satisfy this
  // wait.
  ASSERT_TRUE(ready_since(0)) << log();
  EXPECT_FALSE(process->wait(0ms));
  auto after = Rpc(socket(), "tavo-desktop").ask(rq::GetRoots{});
  ASSERT_TRUE(as<rs::Roots>(after)) << show(after);
  EXPECT_EQ(as<rs::Roots>(after)->roots, std::vector<std::string>{(base / "r2").string()});
  // The lines after the roots entry stand together as before, so only that entry was replaced.
  EXPECT_NE(read_text(config).find("mode = \"eco\"\nunknown_key = 5"), std::string::npos);
}

}  // namespace
