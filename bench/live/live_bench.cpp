// Whole-root comparison against plocate's updatedb over one generated tree, and the delay from a
// change going quiet to the store holding it (see README.md).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavo_core/index/live.hpp"
#include "tavo_core/index/reconcile.hpp"
#include "tavo_platform/walk.hpp"
#include "tavo_platform/watch.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so children inherit
// the environment, including PATH.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Options of all phases. The default phase generates the tree and starts this same program again
// with "pass" or "latency", passing only the phase and the folder.
struct Args {
  std::string phase = "main";
  fs::path dir;
  long files = 1'000'000;
  long folders = 60'000;
  int rounds = 1;
  bool keep = false;
};

// Options that take a value also consume the next argument. A missing value reads as an empty
// string, which atol and atoi turn into 0, and unknown options are skipped without a message.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--phase")
      a.phase = v, ++i;
    else if (k == "--dir")
      a.dir = v, ++i;
    else if (k == "--files")
      a.files = std::atol(v), ++i;
    else if (k == "--folders")
      a.folders = std::atol(v), ++i;
    else if (k == "--rounds")
      a.rounds = std::atoi(v), ++i;
    else if (k == "--keep")
      a.keep = true;
  }
  // generate divides by the folder count, and the final ratios need at least one finished round,
  // so both are raised to 1.
  if (a.folders < 1) a.folders = 1;
  if (a.rounds < 1) a.rounds = 1;
  return a;
}

// Leaf folder i of the tree: three levels, 40 wide at the two upper ones.
fs::path leaf(const fs::path& tree, long i) {
  // Splits i into digits of base 40, so different i never share a folder. For i = 1700 this is
  // a1/b2/c20, since 1 * 1600 + 2 * 40 + 20 = 1700.
  return tree / fmt::format("a{}", i / 1600) / fmt::format("b{}", (i / 40) % 40) / fmt::format("c{}", i % 40);
}

// File f of leaf folder d, with a mix of extensions.
fs::path file_at(const fs::path& tree, long d, long f) {
  static const char* kExt[] = {"txt", "md", "pdf", "jpg", "cpp", "docx", "png", "json"};
  // The path depends only on d and f, so the latency phase can name a generated file again without
  // listing the tree. Folder 3, file 7 gets "pdf", because 10 % 8 = 2.
  return leaf(tree, d) / fmt::format("file-{}-{}.{}", d, f, kExt[(d + f) % 8]);
}

// Empty files spread evenly over the leaf folders.
long generate(const fs::path& tree, long files, long folders) {
  long made = 0;
  for (long d = 0; d < folders; ++d) {
    const fs::path dir = leaf(tree, d);
    fs::create_directories(dir);
    // The first files % folders folders take one extra file. With the defaults, 40000 folders get
    // 17 files and 20000 get 16, which adds up to 1000000.
    const long n = files / folders + (d < files % folders ? 1 : 0);
    for (long f = 0; f < n; ++f) {
      const std::string p = file_at(tree, d, f).native();
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ++made;
    }
  }
  return made;
}

// What was measured of one child. The status is the raw wait status, so 0 means a normal exit with
// code 0, and a signal also shows as non-zero.
struct Run {
  double secs = 0;
  long max_rss_kib = 0;
  int status = 0;
};

// Runs a program (output to standard error kept, standard output to /dev/null when quiet) and
// measures it from outside: wall time and the child's peak resident memory.
Run run(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  // The spawn call wants char* but doesn't change the strings. The pointers refer into args, which
  // outlives the call.
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  if (quiet) ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  // The call returns an error number instead of setting errno. A name without a slash, such as
  // updatedb, is looked up in PATH, while a full path is used as it is.
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  ::posix_spawn_file_actions_destroy(&fa);
  // The child's own peak is its VmHWM, read while it runs: the peak that wait4 reports also counts
  // this process's resident size when the child replaced its image (posix_spawn shares this
  // process's memory until then).
  int status = 0;
  long hwm_kib = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while the child runs, which leaves room to sample its memory
    // between checks.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      std::fprintf(stderr, "waitpid: %s\n", std::strerror(errno));
      std::exit(1);
    }
    // The pid can't be reused here, because the child has not been reaped yet. If it has already
    // exited, the file has no VmHWM line and the last value read stands.
    if (FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) hwm_kib = std::max(hwm_kib, kib);
      }
      std::fclose(f);
    }
    // The interval limits both figures: the wall time can be about 5 ms too long, and growth in
    // the last moments before the exit may go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return Run{secs, hwm_kib, status};
}

// Registers the tree as an "fs" source and builds the indexer on it, with the same rules for the
// walker and the indexer. A failure ends the process, so callers use the result without a check.
std::unique_ptr<tavo_core::index::live::LiveIndexer> open_live(
    const tavo_core::store::sqlite::SqliteStore& store, const fs::path& tree) {
  auto rules = tavo_platform::rules::platform_default("/nonexistent-home");
  auto source = store.ensure_source("fs", tree.native());
  if (!source) {
    std::fprintf(stderr, "source: %s\n", source.error().message().c_str());
    std::exit(1);
  }
  return std::make_unique<tavo_core::index::live::LiveIndexer>(
      store, *source, tree, rules, std::make_unique<tavo_platform::walk::WalkEnumerator>(rules),
      tavo_core::clock::shared_system_clock());
}

// One whole-root comparison in a fresh process: what the service does at start-up.
int phase_pass(const Args& a) {
  // Opening the store is part of the measured time, as the parent times the whole process. Whether
  // this is a first or an unchanged comparison depends only on whether the parent removed the
  // database before.
  auto store = tavo_core::store::sqlite::SqliteStore::open(a.dir / "tavo.db");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  auto live = open_live(*store, a.dir / "tree");
  auto r = live->full_reconcile();
  if (!r) {
    std::fprintf(stderr, "compare: %s\n", r.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "  %s\n", tavo_core::index::live::debug_string(*r).c_str());
  return 0;
}

// Changes on a small tree under the real watcher; the time from the last event of a change to
// the store holding its result, with the service's 250 ms polling loop.
int phase_latency(const Args& a) {
  const fs::path tree = a.dir / "small";
  // From nothing each time: a kept folder still holds the last run's changes.
  std::error_code ec;
  fs::remove_all(tree, ec);
  // SQLite keeps recent changes in the -wal file beside the database, so all three files have to
  // go together for an empty start.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(a.dir / (std::string("latency.db") + suffix), ec);
  // Gives 20 files in each of 50 folders, so file 0 of folders 4, 5 and 6 exists for the cases
  // below. It comes before the startup call, so these files are not seen as live changes.
  generate(tree, 1000, 50);
  auto store = tavo_core::store::sqlite::SqliteStore::open(a.dir / "latency.db");
  if (!store) return 1;
  auto live = open_live(*store, tree);
  auto watcher = tavo_platform::watch::default_watcher();
  auto started = tavo_core::index::reconcile::startup(*live, *watcher);
  if (!started || !started->first) return 1;
  auto& stream = *started->first;
  const auto uri = [](const fs::path& p) { return tavo_core::model::file_uri(p.native()); };
  const long source = live->source_id();

  // One change to the tree: act makes it, and ready asks the store whether the result has arrived.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool()> ready;
  };
  // Each case works in folders of its own, so the events of one can't make another look finished.
  const fs::path created = leaf(tree, 3) / "new-file.txt";
  const fs::path modified = file_at(tree, 4, 0);
  const fs::path deleted = file_at(tree, 5, 0);
  const fs::path renamed_to = leaf(tree, 7) / "renamed.md";
  const fs::path renamed_from = file_at(tree, 6, 0);
  // A failed lookup and a missing item both come back as nullopt.
  const auto item = [&](const fs::path& p) {
    return store->find_by_uri(source, uri(p)).value_or(std::nullopt);
  };
  std::vector<Case> cases = {
      {"create",
       [&] {
         FILE* f = std::fopen(created.c_str(), "w");
         std::fputs("x", f);
         std::fclose(f);
       },
       [&] { return item(created).has_value(); }},
      {"modify",
       [&] {
         FILE* f = std::fopen(modified.c_str(), "a");
         std::fputs("more", f);
         std::fclose(f);
       },
       [&] {
         auto i = item(modified);
         // Generated files are empty, so appending "more" gives exactly 4 bytes. The item existed
         // before, so only its size shows that the change was stored.
         return i && i->size == 4;
       }},
      {"delete", [&] { fs::remove(deleted); }, [&] { return !item(deleted).has_value(); }},
      {"rename", [&] { fs::rename(renamed_from, renamed_to); },
       [&] { return item(renamed_to).has_value() && !item(renamed_from).has_value(); }},
  };
  for (auto& c : cases) {
    c.act();
    // Starts at the change itself, so a case that receives no event still has a starting point.
    // Each received batch moves it forward.
    auto last_event = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!c.ready() && Clock::now() < deadline) {
      std::vector<tavo_platform::watch::Change> batch;
      // Waits up to 250 ms for a first event, then takes whatever else is queued without waiting,
      // so a burst becomes one batch.
      if (auto ev = stream.recv_timeout(std::chrono::milliseconds(250))) {
        batch.push_back(ev->change);
        while (auto more = stream.rx.try_recv()) batch.push_back(more->change);
        last_event = Clock::now();
      }
      // Runs on a timeout too, with an empty batch: changes held back until things go quiet become
      // due when no events arrive, so flush_due must still be called.
      live->push_batch(batch);
      if (!live->flush_due()) return 1;
    }
    // Readiness is checked only between polls, so the figure can include up to one 250 ms wait
    // after the store was already current.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - last_event).count();
    // Asks once more because the loop also ends at the 30 s deadline. Only this check tells a slow
    // success from a change that never arrived.
    std::printf("  %-7s ready %.0f ms after its last event%s\n", c.name, ms, c.ready() ? "" : " (NOT READY)");
  }
  return 0;
}

// Sums a database file and its SQLite side files. Names that don't exist add nothing, so it also
// serves for plocate's single file.
long dir_bytes(const fs::path& p) {
  std::error_code ec;
  long n = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto s = fs::file_size(p.native() + suffix, ec);
    if (!ec) n += static_cast<long>(s);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  // The child phases return here, before anything is generated or removed.
  if (a.phase == "pass") return phase_pass(a);
  if (a.phase == "latency") return phase_latency(a);

  const bool own_dir = a.dir.empty();
  if (own_dir) a.dir = fs::path("/var/tmp") / fmt::format("tavo-bench-live-{}", ::getpid());
  fs::create_directories(a.dir);
  const fs::path tree = a.dir / "tree";
  std::printf("generating %ld files in %ld folders under %s ...\n", a.files, a.folders, tree.c_str());
  auto t0 = Clock::now();
  const long made = generate(tree, a.files, a.folders);
  // Adds the two upper folder levels, rounded up because the last group may be partly filled. The
  // defaults give 1000000 + 60000 + 1500 + 38 = 1061538 entries, with the root itself not counted.
  const long entries = made + a.folders + (a.folders + 39) / 40 + (a.folders + 1599) / 1600;
  std::printf("  %ld files, %ld entries with folders, in %.1f s\n", made, entries,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // Resolves the running program itself, whatever argv[0] or the current folder is.
  const std::string self = fs::canonical("/proc/self/exe").native();
  const auto pass = [&](const char* label) {
    // A separate process keeps the memory used for generating the tree out of the measured peak.
    const Run r = run({self, "--phase", "pass", "--dir", a.dir.native()}, false);
    std::printf("%-22s %7.2f s  %9.0f entries/s  peak %6.1f MiB  db %7.1f MiB%s\n", label, r.secs,
                entries / r.secs, r.max_rss_kib / 1024.0, dir_bytes(a.dir / "tavo.db") / 1048576.0,
                r.status == 0 ? "" : "  (FAILED)");
    return r;
  };
  const auto updatedb = [&](const char* label) {
    // The option "-l 0" turns off plocate's visibility requirement for the database, and "-U"
    // limits the walk to the generated tree.
    const Run r =
        run({"updatedb", "-U", tree.native(), "-o", (a.dir / "plocate.db").native(), "-l", "0"}, true);
    std::printf("%-22s %7.2f s  %9.0f entries/s  peak %6.1f MiB  db %7.1f MiB%s\n", label, r.secs,
                entries / r.secs, r.max_rss_kib / 1024.0, dir_bytes(a.dir / "plocate.db") / 1048576.0,
                r.status == 0 ? "" : "  (FAILED)");
    return r;
  };

  // Each round starts both tools from nothing: updatedb reuses an existing output to skip
  // unchanged folders.
  std::vector<double> ratios;
  // Declared outside the loop because the summary after it uses the last round's runs.
  Run u1;
  Run p1;
  for (int round = 0; round < a.rounds; ++round) {
    std::error_code ec;
    for (const char* f : {"plocate.db", "tavo.db", "tavo.db-wal", "tavo.db-shm"}) fs::remove(a.dir / f, ec);
    u1 = updatedb("updatedb (first)");
    p1 = pass("first comparison");
    // Both runs belong to the same round, so a slow spell of the machine tends to affect both
    // sides of the ratio.
    ratios.push_back(p1.secs / u1.secs);
  }
  if (a.rounds > 1) {
    std::sort(ratios.begin(), ratios.end());
    // For an even number of rounds this takes the upper of the two middle values, for example the
    // third smallest of four.
    std::printf("first / updatedb over %d rounds: median %.2f×, range %.2f×–%.2f×\n", a.rounds,
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  // The last round's output files are left in place on purpose, so both tools now meet an
  // unchanged tree with their earlier results at hand.
  const Run u2 = updatedb("updatedb (unchanged)");
  const Run p2 = pass("unchanged comparison");
  std::printf("ratios: first %.2f× updatedb, unchanged %.2f× updatedb (unchanged run)\n", p1.secs / u1.secs,
              p2.secs / u2.secs);
  std::printf("bytes per item: %.0f\n", static_cast<double>(dir_bytes(a.dir / "tavo.db")) / entries);

  std::printf("live changes (real watcher, 250 ms polls):\n");
  // Uses its own small tree and latency.db in the same folder, so the large tree and its database
  // stay as they were.
  run({self, "--phase", "latency", "--dir", a.dir.native()}, false);

  if (!a.keep) {
    std::error_code ec;
    fs::remove_all(a.dir, ec);
  }
  return 0;
}
