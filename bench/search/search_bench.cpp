// Search latency, side by side with plocate (file names) and recollq (full text) on the same
// queries in the same run. Prints a report; decides nothing. See README.md.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../store_query/datagen.hpp"
#include "tavo_core/search/searcher.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/log.hpp"

// Times the same queries against the store's separate legs, the whole searcher and, if wanted,
// external command-line tools started as one process per query. main turns the flags into one
// Options value and runs up to two phases in a work folder: a small corpus with real files, chunks
// and vectors, then a large tree of names that exists only in the store. Each phase loads and
// warms its data before the first timed query, then asks the queries one after another. The
// generators start from fixed seeds, so runs with the same options are comparable. A store error
// ends the process through must, while a failed external command comes back as a negative time.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavo_core::store::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

// Takes the result by value so the payload can be moved out, which also works for types that
// cannot be copied. std::exit does not unwind main, so after a failure the work folder stays on
// disk.
template <typename T>
T must(std::expected<T, tavo_core::store::StoreError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
  return std::move(*r);
}
// Chosen over the template for calls that return no value: a non-template wins an equal match, and
// the template's body could not move anything out of an expected<void>.
void must(std::expected<void, tavo_core::store::StoreError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

// The clock is steady, so a change of the system time during a run cannot distort a figure.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double median = 0, p95 = 0, max = 0;
};
// Works on its own copy, because sorting the caller's vector would break the link between sample i
// and query i that print_slowest relies on.
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Picks by index without averaging: 200 sorted samples give index 100 as the median, index 190
  // as p95 and index 199 as the maximum.
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}
// The count printed is the number of samples, which is lower than the number of queries asked when
// external runs failed and were dropped.
void row(std::string_view label, const std::vector<double>& v) {
  const Stats s = stats(v);
  fmt::print("    {:<34} median {:7.2f} ms  p95 {:7.2f} ms  max {:7.2f} ms  ({} queries)\n", label, s.median,
             s.p95, s.max, v.size());
}

// Runs a program with its output discarded; the wall time in ms, or a negative value when it
// could not run.
double run_ms(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the child's start; spawning does not write
  // through them, so the const_cast changes nothing.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams go to /dev/null, so the speed of the terminal is not part of the measured
  // time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto t0 = Clock::now();
  // Looks the program up in PATH. The time runs from here until waitpid returns, so it includes
  // process start and exit, unlike the in-process figures for the store.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  // An exit status of 0 or 1 counts as a run; a higher status or death by a signal gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? ms : -1;  // plocate answers 1 for no match
}

bool have(const char* program) {
  return run_ms({"sh", "-c", fmt::format("command -v {} >/dev/null", program)}) >= 0;
}

// Body text: a Zipf-distributed vocabulary of made-up words plus common English words, so some
// query words match most documents and others a handful.
class TextGen {
 public:
  // Word order in vocab_ is the frequency rank, so the position of an entry decides how often
  // word() returns it. vocab_ and cdf_ must keep the same length.
  explicit TextGen(std::uint64_t seed) : rng_(seed) {
    static constexpr const char* syl[] = {"ka",  "lo",  "mi",  "ter", "van", "sol", "dra",
                                          "pen", "qui", "rok", "zu",  "bel", "cor", "fen",
                                          "gar", "hul", "jin", "mor", "nex", "tal"};
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      int n = 2 + i % 3;
      // Reads the digits of x in base 20, lowest first, as syllables. For i = 0, x is 13 and n is
      // 2, giving "fen" + "ka"; for i = 1, x is 7932 and n is 3, giving "corjintal".
      for (int k = 0, x = i * 7919 + 13; k < n; ++k, x /= 20) w += syl[x % 20];
      vocab_.push_back(w);
    }
    // Inserting within the first 200 places gives the real English words high ranks, so they turn
    // up in many documents.
    for (const char* w : kCommon) vocab_.insert(vocab_.begin() + (rng_() % 200), w);
    double sum = 0;
    // Rank r weighs 1/r, and cdf_ holds the running sum. Dividing by the total afterwards makes
    // the last entry exactly 1.
    for (std::size_t r = 1; r <= vocab_.size(); ++r) cdf_.push_back(sum += 1.0 / double(r));
    for (auto& c : cdf_) c /= sum;
  }
  // Finds the first cumulative value not below a uniform draw. With about 4000 words the weights
  // add up to roughly 8.9, so the first word is drawn about 11 % of the time. The min keeps the
  // index inside the vocabulary.
  std::string word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return vocab_[std::min<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(),
                                        vocab_.size() - 1)];
  }
  // Stops after the word that reaches the size, so the result is at least `bytes` long and usually
  // a little longer. About one word in twelve ends a sentence.
  std::string paragraph(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += word();
      out += (rng_() % 12 == 0) ? ". " : " ";
    }
    return out;
  }
  std::string common() { return kCommon[rng_() % std::size(kCommon)]; }

  static constexpr const char* kCommon[] = {
      "report",   "budget",  "meeting", "customer", "design",  "release", "schedule", "analysis", "invoice",
      "contract", "project", "server",  "network",  "quarter", "revenue", "training", "policy",   "review"};

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cdf_;
};

// Derives the hash from the document number and not from the text, so a document gets the same
// hash in each run. The top byte is used because multiplication carries its mixing upwards.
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

struct Options {
  std::size_t docs = 3000;
  // Used in steps of 1000 bytes, rounded up: the default gives 10 chunks per document.
  std::size_t doc_bytes = 10000;
  std::size_t tree = 1'000'000;
  std::size_t queries = 200;
  bool corpus = true, tree_phase = true;
  bool external = true;     // run plocate and recoll beside
  bool slowest = false;     // name the slowest queries of the store's legs
  bool title_only = false;  // tree: time search_title alone (and plocate), not Searcher::search
  // Set by --keep, which also stops main from deleting the work folder at the end.
  bool reuse = false;       // tree: the store and plocate's database of an earlier run in the work folder
  fs::path dump;            // tree: each query's search_title hits written here, for comparing builds
  fs::path times;           // tree: each query's search_title time written here
  std::vector<std::string> asked;  // tree: these queries instead of generated ones
};

// The `n` slowest queries of one leg with their times, for finding the tail.
void print_slowest(std::string_view leg, const std::vector<std::string>& queries,
                   const std::vector<double>& ms, std::size_t n = 8) {
  // Sorts positions instead of times, so each time can still be paired with its query; `queries`
  // and `ms` must be parallel.
  std::vector<std::size_t> order(ms.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ms[a] > ms[b]; });
  fmt::print("    slowest {}:", leg);
  for (std::size_t i = 0; i < std::min(n, order.size()); ++i)
    fmt::print(" \"{}\" {:.1f} ms;", queries[order[i]], ms[order[i]]);
  fmt::print("\n");
}

// ---- mixed corpus: name, full-text and mixed queries --------------------------------------------

void bench_corpus(const Options& o, const fs::path& work) {
  const fs::path root = work / "corpus";
  // The -wal and -shm files go together with the database, since a log left from the old file does
  // not belong to a new one.
  for (const char* old : {"corpus", "corpus.db", "corpus.db-wal", "corpus.db-shm", "recoll"})
    fs::remove_all(work / old);  // a kept work folder's earlier corpus: built anew
  fs::create_directories(root);
  auto store = std::make_shared<SqliteStore>(must(SqliteStore::open(work / "corpus.db"), "open"));
  const auto source = must(store->ensure_source("fs", root.native()), "ensure_source");
  auto embedder = tavo_models::Batched::fake(384);
  // The model is registered with its dimension before it is made current and before vectors are
  // stored under its id.
  must(store->register_model(embedder->id(), embedder->dim()), "register_model");
  must(store->set_current_model(embedder->id()), "set_current_model");

  bench_data::TitleGen titles(3);
  // This generator also supplies query words after the documents are written, so changing the
  // number or size of documents changes the text queries too.
  TextGen text(4);
  const auto t0 = Clock::now();
  std::size_t chunk_bytes = 0;
  for (std::size_t i = 0; i < o.docs; ++i) {
    std::string name = titles.next();
    // The ending follows the parity of i and must agree with m.kind below: a title "plan.pdf"
    // becomes "plan.md" for odd i and "plan.txt" for even i.
    name = name.substr(0, name.rfind('.')) + (i % 2 ? ".md" : ".txt");
    const fs::path dir = root / fmt::format("d{}", i / 100);
    fs::create_directories(dir);
    // The number in front keeps file names apart even when the generator repeats a title. Folders
    // take 100 documents each, so document 250 lies in d2.
    const fs::path p = dir / fmt::format("{}-{}", i, name);
    std::vector<tavo_core::model::ChunkText> chunks;
    std::string whole;
    for (std::size_t b = 0; b < o.doc_bytes; b += 1000) {
      chunks.push_back({text.paragraph(1000), 220});
      // The file on disk is the chunks joined by newlines, so recoll indexes the same words as the
      // store.
      whole += chunks.back().text + "\n";
      chunk_bytes += chunks.back().text.size();
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(p) << whole;
    tavo_core::model::ItemMeta m;
    m.uri = tavo_core::model::file_uri(p.native());
    m.title = p.filename().string();
    m.kind = i % 2 ? "md" : "txt";
    m.size = whole.size();
    m.modified_at = 1'600'000'000 + static_cast<std::int64_t>(i) * 1000;
    const auto id = must(store->upsert_items(source, std::span(&m, 1)), "upsert_items").front();
    const auto h = hash_of(i);
    // The content is stored before the item points to it, and the level moves from 0 to 1 only
    // after both. The step from 1 to 2 waits in the same way for the vectors.
    must(store->put_content(h, "text/plain", {}, chunks), "put_content");
    must(store->set_content_hash(id, h), "set_content_hash");
    must(store->advance_level(id, 0, 1), "advance_level");
    // Chunks are read back because vectors are keyed by the row ids the store assigned. The views
    // point into `stored`, which therefore has to live until embedding is done, and vector k
    // belongs to chunk k.
    auto stored = must(store->chunks_for(h), "chunks_for");
    std::vector<std::string_view> views;
    for (const auto& c : stored) views.push_back(c.text);
    auto vecs = embedder->embed(views, tavo_models::EmbedKind::Passage);
    std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
    for (std::size_t k = 0; k < stored.size(); ++k) rows.emplace_back(stored[k].id, std::move((*vecs)[k]));
    must(store->put_vectors(embedder->id(), rows), "put");
    must(store->advance_level(id, 1, 2), "advance_level");
  }
  // Warming happens before the queries but inside the indexing time printed next, which also
  // covers generating text and writing files.
  must(store->warm_vector_index(), "warm");
  fmt::print("corpus  {} documents, {:.1f} MB of chunk text, indexed in {:.1f} s\n", o.docs,
             chunk_bytes / 1e6, ms_since(t0) / 1000);

  // recoll over the same files.
  const fs::path conf = work / "recoll";
  const bool recoll = o.external && have("recollindex") && have("recollq");
  if (recoll) {
    fs::create_directories(conf);
    // Written and closed in one statement, so recollindex finds a finished configuration.
    std::ofstream(conf / "recoll.conf")
        << "topdirs = " << root.native() << "\nindexstemminglanguages = english\n";
    const auto r0 = Clock::now();
    run_ms({"recollindex", "-c", conf.native()});
    fmt::print("recoll  index built in {:.1f} s\n", ms_since(r0) / 1000);
  } else {
    fmt::print("recoll  not installed: skipped\n");
  }

  tavo_core::search::Searcher s;
  s.store = store;
  s.clock = tavo_core::clock::shared_system_clock();
  // The same embedder indexed the passages, so query vectors and stored vectors belong to one
  // model.
  s.embedder = embedder;
  // A map prints the kinds in alphabetical order of their labels, not in the order they are
  // filled.
  std::map<std::string, std::vector<std::string>> queries;
  bench_data::TitleGen q(17);
  for (std::size_t i = 0; i < o.queries; ++i) {
    queries["name"].push_back(q.query());
    queries["full text, one common word"].push_back(text.common());
    queries["full text, two words"].push_back(text.word() + " " + text.word());
    queries["mixed (name word + text word)"].push_back(q.query() + " " + text.word());
  }
  for (const auto& [kind, list] : queries) {
    std::vector<double> ours, theirs, names, texts, embeds, nears;
    std::size_t hits = 0;
    for (const auto& query : list) {
      // The legs alone, for where the time goes.
      auto l = Clock::now();
      must(store->search_title(query, 200), "search_title");
      names.push_back(ms_since(l));
      l = Clock::now();
      must(store->search_text(query, 200), "search_text");
      texts.push_back(ms_since(l));
      l = Clock::now();
      // embed takes a list of texts, so a single query is wrapped in an array of one and its
      // vector is read with front().
      const std::string_view one[] = {query};
      auto qv = embedder->embed(one, tavo_models::EmbedKind::Query);
      embeds.push_back(ms_since(l));
      l = Clock::now();
      must(store->knn(embedder->id(), qv->front(), 200), "knn");
      nears.push_back(ms_since(l));
      // The full search comes after its legs on the same query, so it finds caches they have
      // already filled. Keep this order when comparing figures between runs.
      const auto t = Clock::now();
      hits += must(s.search(query, {}, 50), "search").size();
      ours.push_back(ms_since(t));
      if (recoll) {
        // Asks for 50 results to match the searcher's limit. A negative time is left out so that
        // it cannot pull the median down.
        const double ms = run_ms({"recollq", "-c", conf.native(), "-n", "0-50", "-q", query});
        if (ms >= 0) theirs.push_back(ms);
      }
    }
    fmt::print("  {} (mean {:.1f} hits)\n", kind, double(hits) / double(list.size()));
    row("Searcher::search, limit 50", ours);
    if (recoll) row("recollq -n 0-50 (process per query)", theirs);
    // The legs are timed separately with a limit of 200, so their sum need not equal the
    // searcher's figure above.
    row("  leg: search_title 200", names);
    row("  leg: search_text 200", texts);
    row("  leg: embed the query", embeds);
    row("  leg: knn 200", nears);
    if (o.slowest) {
      print_slowest("search_title", list, names);
      print_slowest("search_text", list, texts);
    }
  }
  // With no results to fetch, this shows roughly what starting the process and opening the index
  // costs, a share contained in each recollq time above.
  if (recoll) {
    std::vector<double> start;
    for (int i = 0; i < 20; ++i)
      start.push_back(run_ms({"recollq", "-c", conf.native(), "-n", "0-1", "-q", "zzqqxx"}));
    row("recollq, a word matching nothing", start);
  }
}

// ---- 1M-file tree: name queries ----------------------------------------------------------------

// Loads the tree into the store at `work`/tree.db and lists its paths for plocate-build.
void load_tree(const Options& o, SqliteStore& store, const std::string& base, const fs::path& list) {
  const auto source = must(store.ensure_source("fs", base), "ensure_source");
  std::ofstream out(list);
  const auto t0 = Clock::now();
  // All batches lie between begin and end, and the load time printed includes the work of
  // end_bulk_load.
  must(store.begin_bulk_load(), "begin_bulk_load");
  bench_data::TitleGen titles(11);
  std::mt19937_64 rng(5);
  constexpr std::size_t kBatch = 20000;
  // The default million items make 50 batches, and --small fits in one; the min shortens a last
  // batch that is not full.
  for (std::size_t from = 0; from < o.tree; from += kBatch) {
    std::vector<tavo_core::model::ItemMeta> metas;
    for (std::size_t i = from; i < std::min(o.tree, from + kBatch); ++i) {
      tavo_core::model::ItemMeta m;
      m.title = titles.next();
      // Puts 100 files in a folder and 100 folders under each top folder: item 123456 goes to
      // 12/34.
      const std::string path = fmt::format("{}/{}/{}/{}", base, i / 10000, i / 100 % 100, m.title);
      // The same path goes into the list and, as a URI, into the store, so plocate and the store
      // search identical names.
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

void bench_tree(const Options& o, const fs::path& work) {
  // The tree is not on disk: its root does not exist, so hits are never deleted, only left out
  // (every candidate group is then checked on disk: the searcher's worst case).
  const std::string base = (work / "tree-root").native();
  const fs::path list = work / "tree.txt";
  const fs::path db = work / "tree.plocate";
  // The tree's size, written once the store and plocate's database are whole.
  const fs::path loaded = work / "tree.loaded";
  std::size_t loaded_items = 0;
  // If the marker is absent the value stays 0, which does not match the wanted size and leads to a
  // fresh load.
  if (o.reuse) std::ifstream(loaded) >> loaded_items;
  // Comparing sizes keeps a folder filled with --small from being used for a full run.
  const bool reused = loaded_items == o.tree;
  if (!reused) {
    // The marker goes first, so a rebuild that is interrupted cannot pass for a whole one next
    // time.
    fs::remove(loaded);
    fs::remove(work / "tree.db");
    fs::remove(work / "tree.db-wal");
    fs::remove(work / "tree.db-shm");
    fs::remove(db);
  }
  auto store = std::make_shared<SqliteStore>(must(SqliteStore::open(work / "tree.db"), "open"));
  if (reused)
    fmt::print("tree  the store of an earlier run, {}\n", (work / "tree.db").native());
  else
    load_tree(o, *store, base, list);
  // What the service does in the background when it starts, before searches arrive.
  const auto w0 = Clock::now();
  must(store->warm_title_index(), "warm_title_index");
  fmt::print("tree  title index readers warmed in {:.1f} ms\n", ms_since(w0));

  // An existing database is kept; otherwise one is built from the path list. The list stays in a
  // kept folder, so a first run with --no-external can be followed by one that builds plocate's
  // database without reloading the store.
  const bool plocate = o.external && have("plocate") && have("plocate-build") &&
                       (fs::exists(db) || run_ms({"plocate-build", "-p", list.native(), db.native()}) >= 0);
  if (!plocate) fmt::print("plocate  not installed or plocate-build failed: skipped\n");
  // Written only for a fresh load in a kept folder, and only if plocate's database is ready or was
  // not wanted. Without the marker the next run loads everything again.
  if (!reused && o.reuse && (plocate || !o.external)) std::ofstream(loaded) << o.tree << '\n';
  std::ofstream dump, times;
  if (!o.dump.empty()) dump.open(o.dump);
  if (!o.times.empty()) times.open(o.times);

  // No embedder is set here, unlike in the corpus phase, as the tree holds names without content.
  tavo_core::search::Searcher s;
  s.store = store;
  s.clock = tavo_core::clock::shared_system_clock();
  bench_data::TitleGen gen(99);
  std::vector<double> leg, full, theirs;
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < (o.asked.empty() ? o.queries : o.asked.size()); ++i) {
    const std::string query = o.asked.empty() ? gen.query() : o.asked[i];
    asked.push_back(query);
    auto t = Clock::now();
    const auto hits = must(store->search_title(query, 50), "search_title");
    // The sample is taken before the optional files are written, so their output is not counted.
    leg.push_back(ms_since(t));
    if (times.is_open()) times << fmt::format("{:.3f}\t{}\n", leg.back(), query);
    if (dump.is_open()) {
      // One line per query with its hits as id/score in the order returned, so two dumps can be
      // compared with a plain diff.
      dump << query << ':';
      for (const auto& [id, score] : hits) dump << fmt::format(" {}/{}", id, score);
      dump << '\n';
    }
    if (!o.title_only) {
      t = Clock::now();
      must(s.search(query, {}, 50), "search");
      full.push_back(ms_since(t));
    }
    if (plocate) {
      // Ignores case and stops at 50 matches, the same limit the store gets above.
      std::vector<std::string> args = {"plocate", "-d", db.native(), "-i", "-l", "50"};
      std::size_t a = 0;
      // Splits the query at spaces, since plocate takes each word as its own pattern and wants all
      // of them to match: "budget report" becomes two arguments. Empty pieces from repeated spaces
      // are skipped.
      while (a < query.size()) {
        const auto b = query.find(' ', a);
        const auto w = query.substr(a, b == std::string::npos ? std::string::npos : b - a);
        if (!w.empty()) args.push_back(w);
        if (b == std::string::npos) break;
        a = b + 1;
      }
      const double ms = run_ms(args);
      if (ms >= 0) theirs.push_back(ms);
    }
  }
  fmt::print("  name queries over {} items, limit 50\n", o.tree);
  row("store search_title (the name leg)", leg);
  if (!o.title_only) row("Searcher::search (all legs, checks)", full);
  if (plocate) row("plocate -i -l 50 (process per query)", theirs);
  if (o.slowest) {
    print_slowest("search_title", asked, leg);
    // With --title-only `full` is empty and no longer parallel to `asked`, so it is not listed.
    if (!o.title_only) print_slowest("Searcher::search", asked, full);
  }
}

}  // namespace

// Flags apply from left to right and later ones win: "--small --queries 100" asks 100 queries,
// while "--queries 100 --small" asks 40. A flag that lacks its value falls through to the usage
// text and exit status 2.
int main(int argc, char** argv) {
  Options o;
  bool laps = false;
  // The process id in the name keeps runs at the same time apart; --keep replaces this folder.
  fs::path work = fs::temp_directory_path() / fmt::format("tavo-search-bench-{}", ::getpid());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      o.docs = 200;
      o.tree = 20000;
      o.queries = 40;
    } else if (std::strcmp(argv[i], "--corpus-only") == 0) {
      o.tree_phase = false;
    } else if (std::strcmp(argv[i], "--tree-only") == 0) {
      o.corpus = false;
    } else if (std::strcmp(argv[i], "--no-external") == 0) {
      o.external = false;
    } else if (std::strcmp(argv[i], "--slowest") == 0) {
      o.slowest = true;
    } else if (std::strcmp(argv[i], "--laps") == 0) {  // the searcher's per-step timings on stderr
      laps = true;
    } else if (std::strcmp(argv[i], "--title-only") == 0) {
      o.title_only = true;
    } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      work = argv[++i];
      o.reuse = true;
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      o.dump = argv[++i];
    } else if (std::strcmp(argv[i], "--times") == 0 && i + 1 < argc) {
      o.times = argv[++i];
    } else if (std::strcmp(argv[i], "--ask") == 0 && i + 1 < argc) {
      o.asked.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--queries") == 0 && i + 1 < argc) {
      o.queries = std::strtoul(argv[++i], nullptr, 10);
    } else {
      fmt::print(stderr,
                 "usage: search_bench [--small] [--corpus-only | --tree-only] [--no-external] [--laps] "
                 "[--slowest] [--title-only] [--keep DIR] [--dump FILE] [--times FILE] [--queries N] "
                 "[--ask QUERY]...\n");
      return 2;
    }
  }
  // Levels are set before a store is opened, so routine log lines stay out of the report; --laps
  // then lowers the level for the search target alone.
  tavo_platform::log::set_level(spdlog::level::warn);
  tavo_platform::log::set_target_level("tavo_core", spdlog::level::warn);
  if (laps) tavo_platform::log::set_target_level("tavo_core::search", spdlog::level::debug);
  fs::create_directories(work);
  if (o.corpus) bench_corpus(o, work);
  if (o.tree_phase) bench_tree(o, work);
  if (!o.reuse) {
    // The error_code form does not throw, so a failed clean-up cannot spoil a finished run.
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
