// Search latency through the service's socket: the real `sorvanta --daemon` on a generated store,
// "search" requests from 1 and from 64 concurrent clients (one kept connection each), beside
// plocate (file names) and recollq (full text) on the same queries in the same run. Prints a
// report; decides nothing. See README.md.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../store_query/datagen.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_models/embedder.hpp"

// The process's own environment. run_ms hands it on unchanged to the tools, while Service filters
// it before starting the daemon.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavo_core::store::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

// Unwraps an expected-like result or prints `what` with the error and exits with status 1, so
// callers carry no error path of their own. Error types differ between the libraries: the one that
// has message() is printed through it, the other through display(), and the choice is made at
// compile time.
template <typename R>
auto must(R r, const char* what) {
  if (!r) {
    if constexpr (requires { r.error().message(); })
      fmt::print(stderr, "{}: {}\n", what, r.error().message());
    else
      fmt::print(stderr, "{}: {}\n", what, r.error().display());
    std::exit(1);
  }
  // A result with a void value has nothing to hand back, so this return is compiled out for it and
  // must() returns void. Otherwise the value is moved out of the local copy of the result.
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the samples by value because it sorts them. Percentiles are picked by index without
// interpolation: of 100 samples p50 is v[50] and p95 is v[95], of 10 they are v[5] and v[9]. An
// empty set prints no row, which happens when no run of an external tool succeeded.
void row(std::string_view label, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  fmt::print("    {:<44} p50 {:8.2f} ms  p95 {:8.2f} ms  max {:8.2f} ms  ({} requests)\n", label,
             v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back(), v.size());
}

// Runs a program with its output discarded; the wall time in ms, or a negative value.
double run_ms(const std::vector<std::string>& args) {
  // These pointers refer to the strings in `args`, which outlives the spawned call. The list must
  // end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The clock starts after the argument list and file actions are ready and stops once the child
  // is reaped, so the figure covers process start, the tool's work and its exit.
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  // Exit status 1 counts as a completed run, since search tools of the grep and locate kind use it
  // for "no match". A higher status or death by a signal gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? ms : -1;
}

bool have(const char* program) {
  return run_ms({"sh", "-c", fmt::format("command -v {} >/dev/null", program)}) >= 0;
}

// Prose from a Zipf-distributed made-up vocabulary plus common English words.
class TextGen {
 public:
  explicit TextGen(std::uint64_t seed) : rng_(seed) {
    static constexpr const char* syl[] = {"ka",  "lo",  "mi",  "ter", "van", "sol", "dra",
                                          "pen", "qui", "rok", "zu",  "bel", "cor", "fen",
                                          "gar", "hul", "jin", "mor", "nex", "tal"};
    // Builds 2 to 4 syllables from the base-20 digits of x, lowest digit first. For i = 0, x is 13
    // and two syllables give "fenka"; for i = 1, x is 7932 with digits 12, 16, 19, giving
    // "corjintal". These words do not depend on the seed.
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (int k = 0, x = i * 7919 + 13, n = 2 + i % 3; k < n; ++k, x /= 20) w += syl[x % 20];
      vocab_.push_back(w);
    }
    // A word's position in the vocabulary is its frequency rank, so inserting the common words
    // among the first 200 places makes them frequent in the text. The positions come from the
    // seeded generator, hence two TextGen objects with the same seed agree on the ranks.
    for (const char* w : kCommon) vocab_.insert(vocab_.begin() + (rng_() % 200), w);
    double sum = 0;
    // Rank r gets weight 1/r, summed up and then divided by the total so that the last entry is 1.
    // With 4012 words the first one is drawn about 11 % of the time.
    for (std::size_t r = 1; r <= vocab_.size(); ++r) cdf_.push_back(sum += 1.0 / double(r));
    for (auto& c : cdf_) c /= sum;
  }
  std::string word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Inverse sampling: the first cumulative value not below u gives the rank. The clamp keeps the
    // index inside the vocabulary even if the search runs to the end.
    return vocab_[std::min<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(),
                                        vocab_.size() - 1)];
  }
  std::string paragraph(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += word() + ((rng_() % 12 == 0) ? ". " : " ");
    return out;
  }
  std::string common() { return kCommon[rng_() % std::size(kCommon)]; }
  static constexpr const char* kCommon[] = {"report", "budget",  "meeting", "customer", "design",   "release",
                                            "server", "network", "quarter", "revenue",  "training", "policy"};

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cdf_;
};

tavo_core::model::Hash hash_of(std::size_t i) {
  tavo_core::model::Hash h;
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : h.bytes) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return h;
}

// Sizes of a full run; --small lowers the four counts. The defaults make the 64-client row cover
// 64 * 20 = 1280 requests.
struct Options {
  std::size_t docs = 3000;
  std::size_t tree = 1'000'000;
  std::size_t queries = 100;    // per query set
  std::size_t per_client = 20;  // requests of each of the 64 clients
  bool external = true;
};

// The service on one database, stopped (SIGTERM) when this goes.
class Service {
 public:
  Service(const fs::path& work, const fs::path& db, const fs::path& root) : socket_(work / "bench.sock") {
    // The caller's own TAVO_ variables are dropped, so a configured shell cannot steer the
    // measured service; the settings it should have are appended below.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TAVO_", 5) != 0) vars.emplace_back(*e);
    for (std::string kv :
         {"TAVO_DB=" + db.string(), "TAVO_SOCKET=" + socket_.string(), "TAVO_ROOTS=" + root.string(),
          "TAVO_CONFIG=" + (work / "none.toml").string(), std::string("TAVO_EMBEDDER=fake"),
          std::string("TAVO_BOOKMARKS=0"), "TAVO_MODELS_DIR=" + (work / "models").string(),
          "XDG_DATA_HOME=" + (work / "data").string()})
      vars.push_back(kv);
    // envp points into the strings of `vars`, so `vars` must not change from here until the child
    // has called execve.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = TAVO_SORVANTA_EXE, arg = "--daemon";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    const std::string err = (work / "service-stderr.txt").string();
    // All strings are prepared before the fork. The child is left with plain system calls and
    // leaves through _exit if execve fails, so it does not run the parent's exit handlers or flush
    // its buffers.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    // The constructor returns only when the daemon reports Ready, so a constructed Service can be
    // measured at once. Each round makes a new connection, as the socket may not exist yet; 600
    // rounds with a 100 ms pause allow at least a minute.
    for (int i = 0; i < 600; ++i) {
      if (auto c = tavo_ipc::Client::connect(socket_, "probe")) {
        auto st = c->request(tavo_ipc::request::Status{});
        if (st && std::get<tavo_ipc::response::Status>(*st).daemon == tavo_ipc::DaemonState::Ready) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fmt::print(stderr, "the service did not become ready; see {}\n", err);
    std::exit(1);
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Every query once per client, `clients` kept connections at once; latencies of all requests.
std::vector<double> through_socket(const fs::path& socket, const std::vector<std::string>& queries,
                                   std::size_t clients, std::size_t per_client) {
  std::vector<double> all;
  std::mutex m;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      // Connecting happens before the first timestamp, so the samples hold request time alone.
      auto c = must(tavo_ipc::Client::connect(socket, "tavo-desktop"), "connect");
      std::vector<double> mine;
      for (std::size_t i = 0; i < per_client; ++i) {
        // Clients start 7 queries apart so they do not all send the same one together. With 100
        // queries and 20 requests each, client 1 sends queries 7 to 26 and client 15 starts at 105
        // % 100 = 5. `queries` must not be empty.
        const auto& q = queries[(k * 7 + i) % queries.size()];
        const auto t = Clock::now();
        must(c.request(tavo_ipc::request::Search{q, {}, 50}), "search");
        mine.push_back(ms_since(t));
      }
      // Samples are gathered per thread and merged once at the end, which keeps waiting for this
      // lock out of the timings.
      std::lock_guard l(m);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

// Prints one block of rows for a query set: the service with 1 client, with 64 clients, then the
// external tool. `external` turns a query into a command line; an empty function leaves the tool's
// row out. `queries` must hold at least one entry, and a given `external` must return a command
// for the first, since the row label is taken from it.
void compare(const fs::path& socket, const Options& o, const std::string& label,
             const std::vector<std::string>& queries,
             const std::function<std::vector<std::string>(const std::string&)>& external) {
  fmt::print("  {} ({} queries)\n", label, queries.size());
  through_socket(socket, queries, 1, std::min<std::size_t>(queries.size(), 10));  // warm the caches
  row("socket, 1 client", through_socket(socket, queries, 1, queries.size()));
  row("socket, 64 clients (each request)", through_socket(socket, queries, 64, o.per_client));
  if (!external) return;
  std::vector<double> theirs;
  for (const auto& q : queries) {
    const auto args = external(q);
    if (args.empty()) continue;
    // A failed run is left out of the samples, so the request count in the tool's row can be lower
    // than the number of queries.
    const double ms = run_ms(args);
    if (ms >= 0) theirs.push_back(ms);
  }
  row(fmt::format("{} (process per query)", external(queries.front()).front()), theirs);
}

// Writes the documents to disk and puts the matching rows straight into the store, so the daemon
// starts on a filled database. The inner block matters: it closes the store before Service opens
// the same file.
void bench_corpus(const Options& o, const fs::path& work) {
  const fs::path root = work / "corpus";
  fs::create_directories(root);
  const fs::path db = work / "corpus.db";
  {
    auto store = must(SqliteStore::open(db), "open");
    const auto source = must(store.ensure_source("fs", root.native()), "ensure_source");
    auto embedder = tavo_models::Batched::fake(256);
    must(store.register_model(embedder->id(), embedder->dim()), "register_model");
    must(store.set_current_model(embedder->id()), "set_current_model");
    bench_data::TitleGen titles(3);
    TextGen text(4);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < o.docs; ++i) {
      std::string name = titles.next();
      // Swaps the generated extension for one that matches the kind set below. The document number
      // put in front of the name keeps paths distinct even if a title repeats, and i / 100 puts
      // 100 files in a folder: document 250 goes to d2.
      name = name.substr(0, name.rfind('.')) + (i % 2 ? ".md" : ".txt");
      const fs::path dir = root / fmt::format("d{}", i / 100);
      fs::create_directories(dir);
      const fs::path p = dir / fmt::format("{}-{}", i, name);
      std::vector<tavo_core::model::ChunkText> chunks;
      std::string whole;
      for (std::size_t b = 0; b < 10000; b += 1000) {
        chunks.push_back({text.paragraph(1000), 220});
        whole += chunks.back().text + "\n";
      }
      // The temporary stream is closed at the end of this statement, so the modification time read
      // below is the file's final one.
      std::ofstream(p) << whole;
      tavo_core::model::ItemMeta m;
      m.uri = tavo_core::model::file_uri(p.native());
      m.title = p.filename().string();
      m.kind = i % 2 ? "md" : "txt";
      m.size = whole.size();
      // The division turns nanosecond ticks into whole seconds and so relies on the library's file
      // clock having that resolution. Size and time in the row thus agree with the file on disk.
      m.modified_at = static_cast<std::int64_t>(
          fs::file_time_type::clock::to_sys(fs::last_write_time(p)).time_since_epoch().count() /
          1'000'000'000);
      const auto id = must(store.upsert_items(source, std::span(&m, 1)), "upsert_items").front();
      const auto h = hash_of(i);
      must(store.put_content(h, "text/plain", {}, chunks), "put_content");
      must(store.set_content_hash(id, h), "set_content_hash");
      // The levels follow the data: 0 to 1 once the text is stored and tied to the item, 1 to 2
      // once its vectors are in.
      must(store.advance_level(id, 0, 1), "advance_level");
      // The chunks are read back because the vectors are stored under the ids the store gave them.
      // `views` points into `stored`, which must stay alive and unchanged until embed returns;
      // vector k belongs to chunk k.
      auto stored = must(store.chunks_for(h), "chunks_for");
      std::vector<std::string_view> views;
      for (const auto& c : stored) views.push_back(c.text);
      auto vecs = must(embedder->embed(views, tavo_models::EmbedKind::Passage), "embed");
      std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
      for (std::size_t k = 0; k < stored.size(); ++k) rows.emplace_back(stored[k].id, std::move(vecs[k]));
      must(store.put_vectors(embedder->id(), rows), "put");
      must(store.advance_level(id, 1, 2), "advance_level");
    }
    fmt::print("corpus  {} documents of 10 KB indexed in {:.1f} s\n", o.docs, ms_since(t0) / 1000);
  }
  const fs::path conf = work / "recoll";
  const bool recoll = o.external && have("recollindex") && have("recollq");
  if (recoll) {
    fs::create_directories(conf);
    std::ofstream(conf / "recoll.conf")
        << "topdirs = " << root.native() << "\nindexstemminglanguages = english\n";
    const auto r0 = Clock::now();
    run_ms({"recollindex", "-c", conf.native()});
    fmt::print("recoll  index built in {:.1f} s\n", ms_since(r0) / 1000);
  }
  Service service(work, db, root);
  bench_data::TitleGen q(17);
  // Same seed as the generator that wrote the documents, so the words drawn here follow the same
  // frequency ranks as the text being searched.
  TextGen text(4);
  std::vector<std::string> names, words, mixed;
  for (std::size_t i = 0; i < o.queries; ++i) {
    names.push_back(q.query());
    words.push_back(text.common());
    mixed.push_back(q.query() + " " + text.word());
  }
  const auto recollq = [&](const std::string& query) -> std::vector<std::string> {
    if (!recoll) return {};
    return {"recollq", "-c", conf.native(), "-n", "0-50", "-q", query};
  };
  // No external command for this set; file names are compared with plocate in bench_tree.
  compare(service.socket(), o, "mixed corpus, file-name queries", names, {});
  compare(service.socket(), o, "mixed corpus, full text (one common word)", words,
          recoll ? std::function(recollq) : nullptr);
  compare(service.socket(), o, "mixed corpus, mixed (name word + text word)", mixed,
          recoll ? std::function(recollq) : nullptr);
}

// Fills a store with item rows alone, no content or vectors, and writes the same paths to a list
// for plocate, so both sides search the same names. Store and list are closed at the end of the
// inner block, before plocate-build and the service read them.
void bench_tree(const Options& o, const fs::path& work) {
  const fs::path db = work / "tree.db";
  // The tree is not on disk: every candidate is looked up and left out (the searcher's worst case).
  const std::string base = (work / "tree-root").native();
  const fs::path list = work / "tree.txt";
  {
    auto store = must(SqliteStore::open(db), "open");
    const auto source = must(store.ensure_source("fs", base), "ensure_source");
    std::ofstream out(list);
    const auto t0 = Clock::now();
    must(store.begin_bulk_load(), "begin_bulk_load");
    bench_data::TitleGen titles(11);
    std::mt19937_64 rng(5);
    constexpr std::size_t kBatch = 20000;
    // Items go in batches of 20000, which bounds the memory held at once; the last batch may be
    // shorter. --tree=50000 gives batches of 20000, 20000 and 10000.
    for (std::size_t from = 0; from < o.tree; from += kBatch) {
      std::vector<tavo_core::model::ItemMeta> metas;
      for (std::size_t i = from; i < std::min(o.tree, from + kBatch); ++i) {
        tavo_core::model::ItemMeta m;
        m.title = titles.next();
        // Two folder levels with 100 items in each leaf: item 123456 lands in 12/34.
        const std::string path = fmt::format("{}/{}/{}/{}", base, i / 10000, i / 100 % 100, m.title);
        out << path << '\n';
        m.uri = tavo_core::model::file_uri(path);
        m.kind = "other";
        m.size = rng() % 10000000;
        m.modified_at = 1500000000 + std::int64_t(rng() % 300000000);
        metas.push_back(std::move(m));
      }
      must(store.upsert_items(source, metas), "upsert_items");
    }
    must(store.end_bulk_load(), "end_bulk_load");
    fmt::print("tree  {} items (bulk load) in {:.1f} s\n", o.tree, ms_since(t0) / 1000);
  }
  const fs::path pdb = work / "tree.plocate";
  const bool plocate = o.external && have("plocate") && have("plocate-build") &&
                       run_ms({"plocate-build", "-p", list.native(), pdb.native()}) >= 0;
  Service service(work, db, base);
  bench_data::TitleGen gen(99);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < o.queries; ++i) names.push_back(gen.query());
  // Passes each word of the query as its own pattern, because plocate then wants all of them to
  // match, in any order. "budget report" becomes the two patterns "budget" and "report"; empty
  // pieces from repeated spaces are skipped.
  const auto locate = [&](const std::string& query) {
    std::vector<std::string> args = {"plocate", "-d", pdb.native(), "-i", "-l", "50"};
    for (std::size_t a = 0; a < query.size();) {
      const auto b = query.find(' ', a);
      const auto w = query.substr(a, b == std::string::npos ? std::string::npos : b - a);
      if (!w.empty()) args.push_back(w);
      if (b == std::string::npos) break;
      a = b + 1;
    }
    return args;
  };
  compare(service.socket(), o, fmt::format("file-name queries over {} items", o.tree), names,
          plocate ? std::function(locate) : nullptr);
}

}  // namespace

// Options apply in the order given, so --tree= must come after --small to take effect:
// "--tree=5000 --small" runs with 20000 items. Unknown arguments are ignored.
int main(int argc, char** argv) {
  Options o;
  bool corpus = true, tree = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--small") {
      o.docs = 300;
      o.tree = 20000;
      o.queries = 30;
      o.per_client = 5;
    } else if (a == "--corpus-only") {
      tree = false;
    } else if (a == "--tree-only") {
      corpus = false;
    } else if (a.rfind("--tree=", 0) == 0) {
      o.tree = std::stoull(a.substr(7));
    } else if (a == "--no-external") {
      o.external = false;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps runs that go on at the same time apart.
  const fs::path work = fs::path(tmp ? tmp : "/tmp") / fmt::format("tavo-handlers-bench-{}", ::getpid());
  fs::create_directories(work);
  if (corpus) bench_corpus(o, work / "c");
  if (tree) bench_tree(o, work / "t");
  // Each bench function owns its Service, whose destructor has waited for the daemon to end, so
  // nothing uses this folder any more.
  fs::remove_all(work);
  return 0;
}
