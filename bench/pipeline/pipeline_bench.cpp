// Indexes one folder through levels 0, 1 and 2 (test embedder) and, in the same run, the same
// folder with recollindex, and prints the figures side by side: level-1 files/s and MB/s, peak
// resident memory, and the index size on disk as a share of the corpus.
//
// The corpus is a subset (hard links, so no extra disk) of a folder made by the extraction
// benchmark's generator: by default its text types (text, code, markdown, zh), the ones both
// tools read with their own code. See README.md.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/file_meta.hpp"

// Measures two indexers on one identical set of files and reports speed, memory and disk use next
// to each other. main empties the work folder, make_subset fills it with the sample, and the file
// and byte totals it returns become the base for the rates and percentages. run_ours then takes
// one SQLite store through the three levels in order, and run_recoll starts the other indexer as a
// child process. The order matters because peak memory is a high-water mark: level 1 is read
// before level 2 starts, and the extraction workers before recollindex becomes a child as well.
extern char** environ;

namespace fs = std::filesystem;
using tavo_core::index::pipeline::Pipeline;
using tavo_core::index::pipeline::StepOutcome;
using tavo_core::store::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  fs::path corpus;
  // main deletes this whole folder at the start of a run, so it must hold nothing worth keeping.
  fs::path work = "/tmp/tavo-bench-pipeline";
  // Each name is a folder directly under the corpus. An empty list stands for every folder there,
  // which is how "--types all" is stored.
  std::vector<std::string> types = {"text", "code", "markdown", "zh"};
  std::size_t max_files = 0;  // 0: all
  unsigned workers = 4;
  bool recoll = true;
  bool ahead = true;  // the service's exchange ahead of need (--no-ahead: exchange when out of jobs)
};

[[noreturn]] void usage() {
  fmt::print(stderr,
             "usage: bench_pipeline CORPUS [--work DIR] [--types a,b,..|all] [--max-files N] [--workers N] "
             "[--no-recoll] [--no-ahead]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value after an option and moves i onto it, so the loop's own ++i then skips the
    // value. An option at the very end of the line has no value and ends in usage().
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--work") {
      o.work = next();
    } else if (a == "--types") {
      const std::string v = next();
      o.types.clear();
      if (v != "all") {
        std::size_t at = 0;
        // "text,code" gives "text" with the comma at 4, then "code" from 5 up to the size 9; at
        // becomes 10 and the loop ends. The min turns npos, when no comma is left, into the end of
        // the string.
        while (at <= v.size()) {
          const std::size_t comma = std::min(v.find(',', at), v.size());
          o.types.push_back(v.substr(at, comma - at));
          at = comma + 1;
        }
      }
    } else if (a == "--max-files") {
      o.max_files = std::stoull(next());
    } else if (a == "--workers") {
      o.workers = static_cast<unsigned>(std::stoul(next()));
    } else if (a == "--no-recoll") {
      o.recoll = false;
    } else if (a == "--no-ahead") {
      o.ahead = false;
    } else if (o.corpus.empty() && !a.starts_with("--")) {
      // Only the first free argument becomes the corpus; a second one falls through to usage().
      o.corpus = a;
    } else {
      usage();
    }
  }
  if (o.corpus.empty()) usage();
  return o;
}

// Adds up the sizes of the regular files below p. If p can't be opened, ec is set before the loop
// starts and the result is 0, as when recollindex left no index.
std::uint64_t tree_bytes(const fs::path& p) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// Hard-links the chosen type folders' files into `subset`, taking files from every type in turn
// until max_files; returns (files, bytes).
std::pair<std::size_t, std::uint64_t> make_subset(const Options& o, const fs::path& subset) {
  std::vector<std::vector<fs::path>> per_type;
  std::vector<fs::path> dirs;
  if (o.types.empty()) {
    for (const auto& e : fs::directory_iterator(o.corpus)) {
      if (e.is_directory()) dirs.push_back(e.path());
    }
  } else {
    for (const auto& t : o.types) dirs.push_back(o.corpus / t);
  }
  // Directory iteration has no defined order. Sorting the folders here and the files below makes a
  // capped run pick the same files each time.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    per_type.push_back(std::move(files));
  }
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  const std::size_t cap = o.max_files ? o.max_files : SIZE_MAX;
  // Round n takes the nth file of each type. With the four default types and a cap of 6, round 0
  // takes four files and round 1 takes one each from code and markdown, the first two in sorted
  // order. A type that has run out is skipped, and a round that adds nothing ends the loop.
  for (std::size_t round = 0; files < cap; ++round) {
    bool any = false;
    for (auto& list : per_type) {
      if (round >= list.size() || files >= cap) continue;
      any = true;
      const fs::path& src = list[round];
      // The path relative to the corpus keeps the type folder, so equal file names in two types
      // don't collide.
      const fs::path dst = subset / fs::relative(src, o.corpus);
      fs::create_directories(dst.parent_path());
      std::error_code ec;
      fs::create_hard_link(src, dst, ec);
      // Hard links can't cross file systems, so a work folder on another disk gets real copies
      // instead.
      if (ec) fs::copy_file(src, dst);
      ++files;
      bytes += fs::file_size(dst);
    }
    if (!any) break;
  }
  return {files, bytes};
}

// "RssAnon" and "RssFile" of /proc/self/status: what the process holds now, private memory apart
// from file pages (the database's memory map).
std::string rss_split() {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:")) {
      // The kernel writes these values in kB: stoll skips the blanks after the colon and stops at
      // the unit, so "RssAnon:   20480 kB" becomes "RssAnon 20 MiB". The division drops the
      // remainder.
      out += (out.empty() ? "" : ", ") + line.substr(0, line.find(':')) + " " +
             std::to_string(std::stoll(line.substr(line.find(':') + 1)) / 1024) + " MiB";
    }
  }
  return out;
}

double mib(std::uint64_t b) {
  return static_cast<double>(b) / (1024.0 * 1024.0);
}
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct OurRun {
  double l0_s = 0, l1_s = 0, l2_s = 0;
  std::uint64_t l1_jobs = 0, l1_done = 0, vectors = 0, chunks = 0;
  std::map<std::string, std::uint64_t> outcomes;
  std::uint64_t l1_index_bytes = 0;  // after level 1: names and text, no vectors
  std::uint64_t index_bytes = 0;     // after level 2
  long l1_peak_rss_kib = 0;          // through level 1
  long peak_rss_kib = 0;
  long children_rss_kib = 0;  // the extraction worker processes
  std::string rss_now;        // at the end of level 2
};

// The database's size on disk after a checkpoint (the WAL folded in).
std::uint64_t db_bytes(const SqliteStore& store, const fs::path& db) {
  (void)store.wal_checkpoint_truncate();
  std::uint64_t n = 0;
  // The two side files may be absent after the checkpoint; a size that can't be read counts as
  // nothing.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(db.string() + suffix, ec);
    if (!ec) n += size;
  }
  return n;
}

// Ends the program with status 1 on the first failed result, since figures from a half-finished
// level would mean nothing. Works for any result type that tests as bool and has
// error().message().
template <typename F>
void fail_on(const F& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

// Runs the levels one after another on a single store and times each with its own start point.
// Expects the database folder to be fresh, which main ensures by emptying the work folder first;
// rows from an earlier run would distort job counts and sizes.
OurRun run_ours(const Options& o, const fs::path& subset, const fs::path& db) {
  OurRun out;
  auto opened = SqliteStore::open(db);
  fail_on(opened, "open");
  const SqliteStore store = std::move(*opened);
  auto clock = tavo_core::clock::shared_system_clock();

  // Level 0: the whole tree as item rows (bulk load), then every level-1 job.
  const auto t0 = Clock::now();
  auto source = store.ensure_source("fs", subset.string());
  fail_on(source, "source");
  std::vector<tavo_core::model::ItemMeta> metas;
  // The walk yields folders as well as files, and both become items. An entry whose status can't
  // be read is left out. The walk happens after t0, so its cost is part of level 0.
  for (const auto& e : fs::recursive_directory_iterator(subset)) {
    auto st = tavo_platform::status_nofollow(e.path());
    if (st) metas.push_back(tavo_core::model::ItemMeta::from_file(tavo_platform::file_meta(e.path(), *st)));
  }
  fail_on(store.begin_bulk_load(), "bulk load");
  fail_on(store.upsert_items(*source, metas), "upsert");
  fail_on(store.end_bulk_load(), "bulk load end");
  Pipeline<SqliteStore> planner(store, clock);
  auto queued = planner.enqueue_backlog();
  fail_on(queued, "backlog");
  out.l1_jobs = *queued;
  out.l0_s = seconds(Clock::now() - t0);

  // Level 1: the service's shape, one pipeline per worker over a shared sandbox.
  std::shared_ptr<tavo_core::extract::Extractor> extractor;
  // The worker program is looked up beside the running benchmark, found through its own /proc
  // link. If it isn't there, the sandbox pointer stays null and is handed to the extractor as
  // such.
  const fs::path worker_exe = fs::read_symlink("/proc/self/exe").parent_path() / "sorvanta-extract";
  std::shared_ptr<tavo_core::extract::ExtractSandbox> sandbox;
  if (fs::exists(worker_exe)) {
    sandbox =
        std::make_shared<tavo_core::extract::ExtractSandbox>(tavo_core::extract::SandboxOptions{worker_exe});
    (void)sandbox->prestart(o.workers);
  }
  extractor = std::make_shared<tavo_core::extract::DefaultExtractor>(sandbox);
  std::mutex tally_mutex;
  const auto t1 = Clock::now();
  {
    // Leaving this block joins the threads, so the time taken after it covers the slowest worker
    // and the tally is complete before it is read.
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < o.workers; ++w) {
      workers.emplace_back([&] {
        Pipeline<SqliteStore> p(store, clock);
        p.extractor = extractor;
        p.l1_batch = tavo_core::index::pipeline::kWorkerL1Batch;
        p.l1_ahead = o.ahead;
        // Each thread counts into its own map and merges once at the end, so the timed loop never
        // waits on the tally lock.
        std::map<std::string, std::uint64_t> mine;
        for (;;) {
          auto r = p.step(1);
          if (!r) {
            // A failed step is counted and tried again; the thread leaves the loop only when a
            // step reports Idle.
            ++mine["store error"];
            continue;
          }
          if (*r == StepOutcome::Idle) break;
          ++mine[std::string(tavo_core::index::pipeline::outcome_name(*r))];
        }
        std::lock_guard lock(tally_mutex);
        for (const auto& [k, v] : mine) out.outcomes[k] += v;
      });
    }
  }
  out.l1_s = seconds(Clock::now() - t1);
  // operator[] adds a zero entry when no job finished, so the printed tally then shows done=0.
  out.l1_done = out.outcomes["done"];
  out.l1_index_bytes = db_bytes(store, db);
  {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is the highest value so far, in KiB on Linux. Read any later, it would include
    // level 2's memory.
    out.l1_peak_rss_kib = ru.ru_maxrss;
  }

  // Level 2 with the deterministic test embedder (384 dimensions, as the default model).
  const auto t2 = Clock::now();
  Pipeline<SqliteStore> embed(store, clock);
  // The id given here must match the one count_vectors asks for below, and the size must match the
  // 384 in main's report.
  embed.embedder = tavo_models::Batched::fake_with_id("fake@v1", 384);
  for (;;) {
    auto r = embed.step(2);
    fail_on(r, "level 2");
    if (*r == StepOutcome::Idle) break;
  }
  out.l2_s = seconds(Clock::now() - t2);
  out.vectors = store.count_vectors("fake@v1").value_or(0);
  out.chunks = store
                   .write([](tavo_core::store::sqlite::Connection& c) {
                     return c.query_value<std::int64_t>("SELECT count(*) FROM chunk");
                   })
                   .value_or(0);
  extractor.reset();  // the last holder of the sandbox: its workers are reaped here
  sandbox.reset();
  out.index_bytes = db_bytes(store, db);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Covers levels 0 to 2, so it is never below the level-1 peak taken earlier.
  out.peak_rss_kib = ru.ru_maxrss;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // For children this is the largest single process, not a sum, and only children already waited
  // for are counted. That is why the sandbox is released before this point.
  out.children_rss_kib = ru.ru_maxrss;
  out.rss_now = rss_split();
  return out;
}

// Stays at its defaults when the program couldn't be started; main then sees ran as false and
// seconds as 0. status is the raw wait status and needs the WIFEXITED macros.
struct RecollRun {
  bool ran = false;
  double seconds = 0;
  int status = 0;
  std::uint64_t index_bytes = 0;
  long peak_rss_kib = 0;
};

RecollRun run_recoll(const fs::path& subset, const fs::path& confdir) {
  RecollRun out;
  fs::create_directories(confdir);
  {
    // The inner block closes the stream, so the settings are on disk before the child reads them.
    std::ofstream conf(confdir / "recoll.conf");
    conf << "topdirs = " << subset.string() << "\n"
         << "noaspell = 1\n"  // no spelling dictionary at the end: only the index is compared
         << "loglevel = 1\n";
  }
  const std::string c = confdir.string();
  const char* argv[] = {"recollindex", "-c", c.c_str(), "-z", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's standard output to /dev/null, so it can't mix with the report; its error
  // output still shows.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t = Clock::now();
  // posix_spawnp returns an error number directly instead of setting errno, so anything but 0
  // means no child exists and there is nothing to wait for.
  if (posix_spawnp(&pid, "recollindex", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return out;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // wait4 reports the usage of this one child, so its peak isn't mixed with the extraction workers
  // reaped earlier.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  out.seconds = seconds(Clock::now() - t);
  out.ran = true;
  out.status = status;
  out.peak_rss_kib = ru.ru_maxrss;
  out.index_bytes = tree_bytes(confdir / "xapiandb");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::error_code ec;
  fs::remove_all(o.work, ec);
  const fs::path subset = o.work / "corpus";
  fs::create_directories(subset);
  const auto [files, bytes] = make_subset(o, subset);
  fmt::print("corpus: {} files, {:.1f} MiB ({}; from {})\n", files, mib(bytes),
             o.types.empty() ? std::string("all types") : fmt::format("types {}", fmt::join(o.types, ",")),
             o.corpus.string());

  const OurRun ours = run_ours(o, subset, o.work / "tavo" / "tavo.db");
  RecollRun recoll;
  // Runs after run_ours has read its child usage; the other way round, recollindex could show up
  // as the largest extraction worker.
  if (o.recoll) recoll = run_recoll(subset, o.work / "recoll");

  fmt::print(
      "\nsorvanta: level 0 {:.2f} s ({} jobs queued); level 1 {:.2f} s with {} workers; level 2 {:.2f} s\n",
      ours.l0_s, ours.l1_jobs, ours.l1_s, o.workers, ours.l2_s);
  std::string tally;
  for (const auto& [k, v] : ours.outcomes) tally += fmt::format(" {}={}", k, v);
  fmt::print("  level-1 outcomes:{}; chunks {}, vectors {}\n", tally, ours.chunks, ours.vectors);
  if (o.recoll) {
    fmt::print("recollindex: {:.2f} s, exit status {}{}\n", recoll.seconds,
               WIFEXITED(recoll.status) ? WEXITSTATUS(recoll.status) : -1,
               recoll.ran ? "" : " (not run: not found)");
  }

  // These rates divide by level-1 time alone, while the recollindex rates below divide by its
  // whole run.
  const double ours_fps = files / ours.l1_s, ours_mbs = mib(bytes) / ours.l1_s;
  fmt::print("\n{:<28} {:>14} {:>14} {:>10}\n", "", "sorvanta L1", "recollindex", "ratio");
  auto row = [&](const char* name, double a, double b, const char* fmt_unit, bool higher_better) {
    // The ratio is turned so that above 1 favours the first column: 800 against 200 files/s gives
    // 4.0, and 100 against 250 MiB also gives 2.5 in its favour. A zero divisor gives 0 instead of
    // infinity.
    const double ratio = higher_better ? (b > 0 ? a / b : 0) : (a > 0 ? b / a : 0);
    // The unit format arrives as a parameter, so fmt can't check it at compile time and needs
    // fmt::runtime.
    fmt::print("{:<28} {:>14} {:>14} {:>9.1f}×\n", name, fmt::format(fmt::runtime(fmt_unit), a),
               o.recoll ? fmt::format(fmt::runtime(fmt_unit), b) : "-", ratio);
  };
  const double rc_s = recoll.seconds > 0 ? recoll.seconds : 0;
  row("files/s (level 1)", ours_fps, rc_s > 0 ? files / rc_s : 0, "{:.0f}", true);
  row("MB/s (level 1)", ours_mbs, rc_s > 0 ? mib(bytes) / rc_s : 0, "{:.2f}", true);
  row("peak RSS, L0-1 (MiB)", ours.l1_peak_rss_kib / 1024.0, recoll.peak_rss_kib / 1024.0, "{:.1f}", false);
  row("peak RSS, L0-2 (MiB)", ours.peak_rss_kib / 1024.0, recoll.peak_rss_kib / 1024.0, "{:.1f}", false);
  row("index, text (% of corpus)", 100.0 * ours.l1_index_bytes / bytes, 100.0 * recoll.index_bytes / bytes,
      "{:.1f}", false);
  row("index, +vectors (% of corpus)", 100.0 * ours.index_bytes / bytes, 100.0 * recoll.index_bytes / bytes,
      "{:.1f}", false);
  fmt::print("(ratio: how many times better sorvanta is; index and memory: recoll ÷ sorvanta)\n");
  fmt::print(
      "sorvanta index {:.1f} MiB after level 1, {:.1f} MiB after level 2 ({} vectors of 384 floats); "
      "recoll index {:.1f} MiB\n",
      mib(ours.l1_index_bytes), mib(ours.index_bytes), ours.vectors, mib(recoll.index_bytes));
  fmt::print(
      "peak RSS: the benchmark process; each extraction worker apart, at most {:.1f} MiB; after level 2: "
      "{}\n",
      ours.children_rss_kib / 1024.0, ours.rss_now);
  return 0;
}
