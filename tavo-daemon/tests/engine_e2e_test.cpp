// The real service indexing a generated root with the test embedder: found by name, text and
// meaning; changes applied; kill -9 while indexing and a restart end in the clean run's index;
// an unmounted root (a tmpfs in a private mount namespace) keeps its items offline.
//
// The index is read after the service has stopped, with the store and the in-process searcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "daemon_process.hpp"
#include "engine_support.hpp"
#include "tavo_core/search/searcher.hpp"
#include "tavo_models/embedder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo_core::store::sqlite::Connection;
using tavo_core::store::sqlite::SqliteStore;
using tavo_daemon_test::eventually;
using tavo_daemon_test::read_text;

// Deterministic words for generated documents.
std::string word(unsigned n) {
  // Writes n in base 12 with one syllable per digit, lowest digit first, so different numbers give
  // different words. For example, 131 is 11 + 10 * 12 and becomes "doga". The loop body runs
  // before the test, so 0 gives "ka" and not an empty word.
  static const char* const syl[] = {"ka", "lo", "mi", "ne", "su", "ta", "vo", "ri", "pe", "zu", "ga", "do"};
  std::string w;
  do {
    w += syl[n % 12];
    n /= 12;
  } while (n > 0);
  return w;
}

// Spreads the notes over the folders d0 to d6 and adds three named files, so the root holds files
// + 3 documents in the end. Note i uses the words i * 131 + k * 7 for k from 0 to 39, with a full
// stop after every tenth. The same arguments give the same bytes, so separate runs can be
// compared.
void generate(const fs::path& root, unsigned files) {
  for (unsigned i = 0; i < files; ++i) {
    std::string text;
    for (unsigned k = 0; k < 40; ++k) text += word(i * 131 + k * 7) + (k % 10 == 9 ? ".\n" : " ");
    tavo_daemon_test::write_file(
        root / ("d" + std::to_string(i % 7)) / ("note-" + std::to_string(i) + ".txt"), text);
  }
  tavo_daemon_test::write_file(root / "quarterly-alpaca-report.md", "# Budget\n\nnumbers of the year\n");
  tavo_daemon_test::write_file(root / "letters/zeppelin.txt", "the airship zeppelinfahrt landed at dawn\n");
  // The first line has the plural forms of words that a test later asks for in the singular, so an
  // exact word match does not explain that hit.
  tavo_daemon_test::write_file(
      root / "letters/harbour.txt",
      "lighthouses harbours keepers seagulls storms\nthe ships came home at night\n");
}

// A child process with its own environment: the service, directly or through a wrapper command.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& err)
      : pid_(tavo_test::spawn(std::move(argv), env, err)) {}
  // Kills and reaps a child that was not waited for, so a failed assertion leaves no service
  // running on a folder that is about to be deleted.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Polls until the child ends or the limit passes; an empty result means that it still runs.
  // Death by a signal is reported as 128 plus its number.
  std::optional<int> wait(std::chrono::milliseconds limit = 15s) {
    eventually(
        [&] {
          int st = 0;
          // Once the child is reaped its pid may be given to another process, so a known status
          // stops further waitpid calls.
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Opens a fresh reader for the query. A store that cannot be opened yet, a failed query and a
// missing value all give -1, so a poll started before the service has made its database does not
// mistake that for a count of 0.
std::int64_t scalar(const fs::path& db, const std::string& sql) {
  auto conn = SqliteStore::open_reader(db);
  if (!conn) return -1;
  auto v = conn->query_optional<std::int64_t>(sql);
  return v && *v ? **v : -1;
}

std::vector<std::string> rows(const fs::path& db, const std::string& sql) {
  auto conn = SqliteStore::open_reader(db);
  if (!conn) return {};
  auto v = conn->query_list<std::string>(sql);
  return v ? *v : std::vector<std::string>{};
}

class Engine : public ::testing::Test {
 protected:
  // The root is the same for every data name, while store, log and socket follow the data folder.
  // That lets two services index the same files into separate stores.
  std::map<std::string, std::string> env_for(const std::string& data) const {
    return {{"XDG_DATA_HOME", (dir / data).string()},
            {"HOME", (dir / "home").string()},
            {"TAVO_ROOTS", root().string()},
            {"TAVO_EMBEDDER", "fake"},
            {"TAVO_IDLE_SECS", "300"},
            {"TAVO_BOOKMARKS", "0"},
            {"TAVO_MAX_WORKERS", "2"}};
  }
  // The wrapper's words go in front of the executable, so the service becomes the tail of the
  // wrapper's command line.
  std::unique_ptr<Child> start(const std::string& data = "data", std::vector<std::string> wrapper = {}) {
    fs::create_directories(dir / "home");
    wrapper.push_back(TAVO_SORVANTA_EXE);
    wrapper.push_back("--daemon");
    return std::make_unique<Child>(wrapper, env_for(data), dir / "stderr.txt");
  }
  fs::path root() const { return dir / "root"; }
  fs::path db(const std::string& data = "data") const { return dir / data / "Sorvanta/tavo.db"; }
  fs::path log(const std::string& data = "data") const { return dir / data / "Sorvanta/zirividud.log"; }
  // The log is carried over from one start to the next, so the number of matches tells how many
  // starts in this data folder became ready. Tests that restart wait for 2 or 3 instead of looking
  // for the text once.
  std::size_t ready_count(const std::string& data = "data") const {
    const std::string text = read_text(log(data));
    std::size_t n = 0;
    for (auto p = text.find("state=Ready"); p != std::string::npos; p = text.find("state=Ready", p + 1)) ++n;
    return n;
  }
  // Every job done and the files' items in the store.
  bool indexed(std::int64_t files, const std::string& data = "data") const {
    // An empty queue proves little by itself, because it is also empty before the first scan has
    // queued anything. Asking for the exact number of files at level 2 rules that moment out.
    return scalar(db(data), "SELECT count(*) FROM index_queue") == 0 &&
           scalar(db(data), "SELECT count(*) FROM item WHERE kind <> 'folder' AND index_level = 2") == files;
  }
  // Waits for a clean exit, so the store can be opened by the test afterwards. A failed assertion
  // in here leaves this helper but does not stop the calling test.
  void stop(Child& c) {
    c.signal(SIGTERM);
    ASSERT_EQ(c.wait(), 0) << read_text(dir / "stderr.txt");
  }
  // Searches in the test process, without the service. The query goes through the same kind of
  // fake embedder that env_for selects for indexing, so that its vector can be compared with the
  // stored ones.
  std::vector<tavo_core::search::Hit> search(const std::string& query, const std::string& data = "data") {
    auto store = SqliteStore::open(db(data));
    EXPECT_TRUE(store);
    if (!store) return {};
    tavo_core::search::Searcher s;
    s.store = std::make_shared<const SqliteStore>(std::move(*store));
    s.clock = tavo_core::clock::shared_system_clock();
    s.embedder = tavo_models::Batched::fake(256);
    auto hits = s.search(query, {}, 10);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? *hits : std::vector<tavo_core::search::Hit>{};
  }
  // The slash in front of the name makes it match a whole file name, not the end of a longer one.
  // Without a reason given, a hit found in any way counts.
  static bool has(const std::vector<tavo_core::search::Hit>& hits, const std::string& name,
                  std::optional<tavo_core::search::MatchReason> how = std::nullopt) {
    for (const auto& h : hits)
      if (!h.uris.empty() && h.uris.front().ends_with("/" + name) && (!how || h.matched == *how)) return true;
    return false;
  }
  // The index in a form two runs can be compared by.
  std::vector<std::string> dump(const std::string& data) {
    // Sorted by uri and without row ids, since the order in which files were indexed may differ
    // between two runs. Contents, chunks, jobs and vectors are compared by number.
    auto out =
        rows(db(data),
             "SELECT uri || ' ' || index_level || ' ' || state || ' ' || ifnull(hex(content_hash), '-') "
             "FROM item ORDER BY uri");
    for (const char* q :
         {"SELECT 'contents ' || count(*) FROM content", "SELECT 'chunks ' || count(*) FROM chunk",
          "SELECT 'jobs ' || count(*) FROM index_queue"})
      for (auto& r : rows(db(data), q)) out.push_back(r);
    auto store = SqliteStore::open(db(data));
    EXPECT_TRUE(store);
    out.push_back("vectors " + std::to_string(store->count_vectors("fake@v1").value_or(0)));
    return out;
  }

  tavo_test::TempDir dir;
};

TEST_F(Engine, FindsByNameTextAndMeaningAndFollowsChanges) {
  generate(root(), 40);
  // 40 notes and the three named files.
  const std::int64_t files = 43;
  auto d = start();
  ASSERT_TRUE(eventually([&] { return indexed(files); }, 30s)) << read_text(log());
  EXPECT_EQ(ready_count(), 1u);

  // Changes while it runs: one new, one rewritten, one deleted.
  tavo_daemon_test::write_file(root() / "letters/new-kite.txt", "a paper kite called windrider\n");
  tavo_daemon_test::write_file(root() / "letters/zeppelin.txt", "the balloon drifted over the fjord\n");
  fs::remove(root() / "d0/note-0.txt");
  ASSERT_TRUE(eventually(
      [&] {
        // One file was added and one deleted, so the total is 43 again and indexed() may hold
        // before any change was noticed. The conditions after it look for the three changes one by
        // one, the rewritten file by a word that occurs in its new text alone.
        return indexed(files) &&
               scalar(db(), "SELECT count(*) FROM item WHERE uri LIKE '%/new-kite.txt'") == 1 &&
               scalar(db(), "SELECT count(*) FROM item WHERE uri LIKE '%/note-0.txt'") == 0 &&
               scalar(db(),
                      "SELECT count(*) FROM item i JOIN chunk c ON c.content_hash = i.content_hash "
                      "JOIN chunk_fts f ON f.rowid = c.id WHERE i.uri LIKE '%/zeppelin.txt' "
                      "AND i.index_level = 2 AND chunk_fts MATCH 'fjord'") == 1;
      },
      20s));
  stop(*d);

  EXPECT_TRUE(has(search("alpaca"), "quarterly-alpaca-report.md", tavo_core::search::MatchReason::Name));
  // This word is in the body but not in the file name, so the hit has to come from the text.
  EXPECT_TRUE(has(search("windrider"), "new-kite.txt", tavo_core::search::MatchReason::Text));
  EXPECT_TRUE(has(search("fjord"), "zeppelin.txt"));
  EXPECT_FALSE(has(search("airship"), "zeppelin.txt", tavo_core::search::MatchReason::Text))
      << "the old text is gone";
  // The query has singular forms where the file has plurals, which leaves the vectors to bring the
  // file up.
  EXPECT_TRUE(has(search("lighthouse harbour keeper seagull storm"), "harbour.txt",
                  tavo_core::search::MatchReason::Meaning));
  // Word 0 was written into note 0 alone, because the other notes start at 131 or higher. The
  // deleted file must not come back through it.
  EXPECT_FALSE(has(search(word(0)), "note-0.txt"));
  EXPECT_TRUE(has(search(word(131)), "note-1.txt", tavo_core::search::MatchReason::Text));
}

TEST_F(Engine, KillNineWhileIndexingThenRestartEndsInTheCleanRunsIndex) {
  generate(root(), 1500);
  const std::int64_t files = 1503;
  {
    // The reference run: it goes from start to finish without a break, in a data folder of its
    // own.
    auto clean = start("clean");
    ASSERT_TRUE(eventually([&] { return indexed(files, "clean"); }, 120s)) << read_text(log("clean"));
    stop(*clean);
  }
  {
    auto killed = start();
    ASSERT_TRUE(eventually(
        [&] {
          // Waits for more than 200 of the 1503 files, so the kill falls into the middle of the
          // work. The next assertion makes sure that the work was not already complete.
          return scalar(db(), "SELECT count(*) FROM item WHERE kind <> 'folder' AND index_level >= 1") > 200;
        },
        60s));
    ASSERT_FALSE(indexed(files)) << "killed while indexing";
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->wait(), 128 + SIGKILL);
  }
  // Starts on the store and log of the killed process, so what it finishes is the interrupted
  // index and not a new one.
  auto again = start();
  ASSERT_TRUE(eventually([&] { return indexed(files); }, 120s)) << read_text(log());
  stop(*again);
  // Asks SQLite itself whether the database file survived the kill undamaged, before its contents
  // are compared.
  EXPECT_EQ(rows(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM index_queue"), 0) << "no job left behind";
  EXPECT_EQ(dump("data"), dump("clean"));
}

TEST_F(Engine, TheFirstTwoWatchStartsFailOnRequestAndTheThirdWatches) {
  generate(root(), 3);
  auto env = env_for("data");
  // The service is asked to fail two watch starts, and the retry pause is set to zero so that the
  // test need not sit it out.
  env["TAVO_TEST_WATCH_FAIL"] = "2";
  env["TAVO_WATCH_RETRY_SECS"] = "0";
  // The child is built directly here, so the home folder that start() would have made has to be
  // made by hand.
  fs::create_directories(dir / "home");
  Child d({TAVO_SORVANTA_EXE, "--daemon"}, env, dir / "stderr.txt");
  // 3 notes and the three named files are 6; the new file below makes 7.
  ASSERT_TRUE(eventually([&] { return indexed(6); }, 30s)) << read_text(log());
  tavo_daemon_test::write_file(root() / "late.txt", "written once the watch runs\n");
  ASSERT_TRUE(eventually([&] { return indexed(7); }, 30s)) << read_text(log());
  stop(d);
  const std::string text = read_text(log());
  std::size_t failed = 0;
  // Counts the log lines about a failed watch start. Exactly two shows that the third attempt went
  // through and that none failed after it.
  for (auto p = text.find("FSEventStreamStart 失败（测试）"); p != std::string::npos;
       p = text.find("FSEventStreamStart 失败（测试）", p + 1))
    ++failed;
  EXPECT_EQ(failed, 2u) << text;
  EXPECT_EQ(ready_count(), 1u);
}

// The root is a tmpfs mounted in a private mount namespace of the service (unshare), unmounted
// and mounted again from outside (nsenter into that namespace).
class Unmounted : public Engine {
 protected:
  // The documents go to a separate source folder, and the root stays an empty mount point. The
  // trial run of unshare finds out whether this machine allows private mount namespaces at all.
  void SetUp() override {
    generate(dir / "source", 30);
    fs::create_directories(root());
    namespaces_ = std::system("unshare -rm true >/dev/null 2>&1") == 0;
  }
  // The service in a new namespace, the root a tmpfs holding a copy of the source (times kept)
  // when `mounted`.
  std::unique_ptr<Child> start_in_namespace(bool mounted) {
    // The copy keeps the modification times, so files that were copied again look unchanged to the
    // service. The commands are joined with &&, so a failed mount or copy keeps the service from
    // starting on an empty root.
    const std::string fill = mounted ? "mount -t tmpfs none '" + root().string() + "' && cp -a '" +
                                           (dir / "source").string() + "/.' '" + root().string() + "/' && "
                                     : "";
    // With sh -c, the first word after the script becomes $0, here the executable, and the rest
    // becomes $@. Through exec the service keeps the pid of the spawned process, so signals reach
    // it directly and in_namespace can use that pid.
    return start("data", {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", fill + "exec \"$0\" \"$@\""});
  }
  bool in_namespace(pid_t pid, const std::string& command) {
    // Joins both the user and the mount namespace of the service, because the right to mount there
    // comes from its user namespace. The command stands inside double quotes, so it may use single
    // quotes but not double ones.
    const std::string cmd = "nsenter -t " + std::to_string(pid) +
                            " -U -m --preserve-credentials /bin/sh -c \"" + command + "\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::int64_t items() { return scalar(db(), "SELECT count(*) FROM item"); }
  // Gives 1 or 0 for the file-system source, and -1 while that cannot be read, so waiting for 0 is
  // not satisfied too early.
  std::int64_t offline() { return scalar(db(), "SELECT offline FROM source WHERE kind = 'fs'"); }
  std::int64_t tags() { return scalar(db(), "SELECT count(*) FROM item_tag"); }
  // Writes to the store from the test, which is done at points where the service has stopped. The
  // tag is something that indexing the files again would not bring back.
  void tag_one() {
    auto store = SqliteStore::open(db());
    ASSERT_TRUE(store);
    auto id = scalar(db(), "SELECT min(id) FROM item WHERE uri LIKE '%.txt'");
    const std::vector<std::pair<std::string, std::string>> tag = {{"topic", "keep"}};
    ASSERT_TRUE(store->add_tags(id, tag, "user"));
  }

  bool namespaces_ = false;
};

TEST_F(Unmounted, WhileStoppedAndWhileRunningItemsAndTagsStayAndNothingIsExtractedAgain) {
  const std::int64_t files = 33;
  if (!namespaces_) {
    // No private mount namespace here: the recorded file-system identity of the root is made to
    // say it was a mount point of another file system, which is what an unmount leaves behind.
    tavo_daemon_test::write_file(root() / "x.txt", "x");
    auto d = start();
    ASSERT_TRUE(eventually([&] { return indexed(1); }, 30s));
    stop(*d);
    auto store = SqliteStore::open(db());
    ASSERT_TRUE(store);
    const auto id = scalar(db(), "SELECT id FROM source WHERE kind = 'fs'");
    // The stored identity no longer agrees with the one the root really has, so the next start has
    // to treat the root as missing.
    ASSERT_TRUE(store->set_meta("source." + std::to_string(id) + ".fs_identity", "999:999:16914836:1"));
    tag_one();
    auto again = start();
    // The first start has already left one state=Ready in the log, so the second one is ready at
    // 2.
    ASSERT_TRUE(eventually([&] { return ready_count() == 2; }, 30s));
    stop(*again);
    // The source is offline, yet its item and the tag are still there.
    EXPECT_EQ(offline(), 1);
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(tags(), 1);
    return;
  }
  {
    auto d = start_in_namespace(true);
    ASSERT_TRUE(eventually([&] { return indexed(files); }, 30s))
        << read_text(log()) << read_text(dir / "stderr.txt");
    // The tmpfs belongs to the service's own namespace and disappears with it, so the root is
    // empty again for the next start.
    stop(*d);
  }
  // The counts after the first full run are the measure for all later steps: an item removed or a
  // text split again into other chunks would move them.
  const auto indexed_items = items();
  const auto chunks = scalar(db(), "SELECT count(*) FROM chunk");
  tag_one();
  {
    // Stopped, unmounted, started: the empty mount point says nothing about the files.
    auto d = start_in_namespace(false);
    ASSERT_TRUE(eventually([&] { return ready_count() == 2; }, 30s));
    EXPECT_EQ(offline(), 1);
    stop(*d);
    EXPECT_EQ(items(), indexed_items);
    EXPECT_EQ(tags(), 1);
  }
  {
    // Mounted again: online, compared normally, nothing extracted again.
    auto d = start_in_namespace(true);
    // Being ready is not enough here, as the offline mark from the previous start is still in the
    // store until the root has been looked at.
    ASSERT_TRUE(eventually([&] { return ready_count() == 3 && offline() == 0; }, 30s));
    // Gives a wrongly queued job a second to appear; a check made at once could pass before the
    // comparison with the disk has run.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM index_queue"), 0);
    EXPECT_EQ(items(), indexed_items);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunk"), chunks);

    // Unmounted while it runs: offline, everything kept; mounted again: back within the 30 s
    // between passes over a missing root.
    ASSERT_TRUE(in_namespace(d->pid(), "umount '" + root().string() + "'"));
    ASSERT_TRUE(eventually([&] { return offline() == 1; }, 10s)) << read_text(log());
    EXPECT_EQ(items(), indexed_items);
    EXPECT_EQ(tags(), 1);
    // A new tmpfs with the same files and times, so from the service's side the old content has
    // returned.
    ASSERT_TRUE(in_namespace(d->pid(), "mount -t tmpfs none '" + root().string() + "' && cp -a '" +
                                           (dir / "source").string() + "/.' '" + root().string() + "/'"));
    // The limit has to be longer than the 30 s between two looks at a missing root, hence 40 s.
    ASSERT_TRUE(eventually([&] { return offline() == 0; }, 40s)) << read_text(log());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM index_queue"), 0);
    stop(*d);
    // Compared once more after the stop, so that work done while shutting down is covered as well.
    EXPECT_EQ(items(), indexed_items);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunk"), chunks);
    EXPECT_EQ(tags(), 1);
  }
}

}  // namespace
