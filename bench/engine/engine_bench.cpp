// The indexing service as a whole, against the real executable:
//   - idle memory: VmRSS and Pss of the service 60 s after Ready on a store of N items that is in
//     step with its root (no model), beside the same service on an empty store and root;
//   - restart: from the fork of a restarted service to Ready, on that in-step store;
//   - search under load: p50/p95 of "search" with 64 concurrent socket clients while the workers
//     index a mixed corpus, against the same queries on the quiet index in the same run.
// Prints figures; never decides pass or fail.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_test/child_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// N empty files with a mix of extensions in folders of 40 (three levels), as a home folder has.
void empty_tree(const fs::path& tree, long files) {
  static const char* kExt[] = {"txt", "md", "pdf", "jpg", "cpp", "docx", "png", "json"};
  for (long i = 0; i < files; ++i) {
    const fs::path dir = tree / fmt::format("a{}", i / 64000) / fmt::format("b{}", (i / 1600) % 40) /
                         fmt::format("c{}", (i / 40) % 40);
    if (i % 40 == 0) fs::create_directories(dir);
    const std::string p = (dir / fmt::format("f{}.{}", i, kExt[i % 8])).native();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

std::string word(unsigned n) {
  static const char* const syl[] = {"ka", "lo", "mi", "ne", "su", "ta", "vo", "ri", "pe", "zu", "ga", "do"};
  std::string w;
  do {
    w += syl[n % 12];
    n /= 12;
  } while (n > 0);
  return w;
}

// Text, Markdown, CSV and source files of a few KiB each.
void mixed_corpus(const fs::path& tree, long files) {
  static const char* kExt[] = {"txt", "md", "csv", "cpp"};
  for (long i = 0; i < files; ++i) {
    const fs::path dir = tree / fmt::format("m{}", i / 200);
    if (i % 200 == 0) fs::create_directories(dir);
    std::string text;
    for (unsigned k = 0; k < 600; ++k)
      text += word(static_cast<unsigned>(i) * 37 + k * 11 % 5000) + (k % 12 == 11 ? ".\n" : " ");
    std::ofstream(dir / fmt::format("doc{}.{}", i, kExt[i % 4])) << text;
  }
}

class Service {
 public:
  Service(const fs::path& data, const fs::path& root, std::map<std::string, std::string> extra = {})
      : data_(data) {
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.string()},
                                              {"TAVO_ROOTS", root.string()},
                                              {"TAVO_BOOKMARKS", "0"},
                                              {"TAVO_IDLE_SECS", "300"},
                                              {"TAVO_MODELS_DIR", (data / "no-models").string()}};
    for (auto& [k, v] : extra) env[k] = v;
    log_offset_ = fs::exists(log()) ? fs::file_size(log()) : 0;
    started_ = Clock::now();
    pid_ = tavo_test::spawn({TAVO_SORVANTA_EXE, "--daemon"}, env, "/dev/null");
  }
  ~Service() { stop(); }
  fs::path log() const { return data_ / "Sorvanta/zirividud.log"; }
  fs::path db() const { return data_ / "Sorvanta/tavo.db"; }
  fs::path socket() const { return data_ / "Sorvanta/tavo.sock"; }
  // Seconds from the fork to "state=Ready" in this run's part of the log.
  double wait_ready() {
    for (;;) {
      if (slurp(log()).find("state=Ready", log_offset_) != std::string::npos)
        return std::chrono::duration<double>(Clock::now() - started_).count();
      std::this_thread::sleep_for(5ms);
    }
  }
  std::int64_t queued() const {
    auto conn = tavo_core::store::sqlite::SqliteStore::open_reader(db());
    if (!conn) return -1;
    auto n = conn->query_optional<std::int64_t>("SELECT count(*) FROM index_queue WHERE state <> 'failed'");
    return n && *n ? **n : -1;
  }
  // (VmRSS, Pss) in KiB.
  std::pair<long, long> memory() const {
    auto field = [](const std::string& text, const char* name) {
      const auto p = text.find(name);
      return p == std::string::npos ? -1L : std::atol(text.c_str() + p + std::strlen(name));
    };
    return {field(slurp(fmt::format("/proc/{}/status", pid_)), "VmRSS:"),
            field(slurp(fmt::format("/proc/{}/smaps_rollup", pid_)), "Pss:")};
  }
  // Indexing paused through the socket ("pause").
  void pause() {
    auto client = tavo_ipc::Client::connect(socket(), "bench");
    if (client) (void)client->request(tavo_ipc::request::Pause{});
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  std::uintmax_t log_offset_ = 0;
  Clock::time_point started_;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 64 clients, each on its own connection, send the queries round robin for `duration`.
// Latencies in ms; none when the service does not answer "search".
std::optional<std::vector<double>> search_load(const fs::path& socket,
                                               const std::vector<std::string>& queries,
                                               std::chrono::seconds duration, int clients = 64) {
  std::mutex m;
  std::vector<double> all;
  std::atomic<bool> unsupported{false};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + duration;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto client = tavo_ipc::Client::connect(socket, "bench");
      if (!client) return;
      std::vector<double> mine;
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < end; ++i) {
        tavo_ipc::request::Search s;
        s.query = queries[i % queries.size()];
        s.limit = 20;
        const auto t0 = Clock::now();
        auto r = client->request(s);
        if (!r) {
          unsupported = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard l(m);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  if (unsupported && all.empty()) return std::nullopt;
  return all;
}

struct Args {
  long files = 1'000'000;
  long corpus = 5000;
  fs::path dir;
  bool keep = false;
  bool drain = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--files" && i + 1 < argc)
      a.files = std::atol(argv[++i]);
    else if (s == "--corpus" && i + 1 < argc)
      a.corpus = std::atol(argv[++i]);
    else if (s == "--dir" && i + 1 < argc)
      a.dir = argv[++i];
    else if (s == "--keep")
      a.keep = true;
    else if (s == "--drain")
      a.drain = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", s.c_str());
      return 2;
    }
  }
  if (a.dir.empty()) a.dir = fs::path("/var/tmp") / fmt::format("tavo-engine-bench-{}", ::getpid());
  fs::create_directories(a.dir);
  std::printf("engine bench in %s\n", a.dir.c_str());

  // 1. The store in step with the tree: the service's start-up comparison writes an item per
  // file; with --drain it also works off the level-1 queue to its end (slow for large trees).
  const fs::path tree = a.dir / "tree";
  if (!fs::exists(tree)) empty_tree(tree, a.files);
  {
    Service build(a.dir / "big", tree);
    const double first = build.wait_ready();
    std::printf("first start on an empty store, %ld files: start to Ready %.1f s\n", a.files, first);
    if (a.drain) {
      const auto t0 = Clock::now();
      const auto before = build.queued();
      while (build.queued() != 0) std::this_thread::sleep_for(1s);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("level-1 queue of %ld jobs worked off in %.1f s (%.0f jobs/s)\n", static_cast<long>(before),
                  secs, static_cast<double>(before) / secs);
    }
  }

  // 2. Restart on it: start to Ready, then the memory 60 s later with indexing paused (without
  // --drain the level-1 backlog would otherwise keep the workers busy).
  {
    Service restarted(a.dir / "big", tree);
    const double ready = restarted.wait_ready();
    restarted.pause();
    std::this_thread::sleep_for(60s);
    const auto [rss, pss] = restarted.memory();
    std::printf("restart on the in-step store of %ld items: start to Ready %.3f s\n", a.files, ready);
    std::printf("60 s after Ready, %ld items, paused: VmRSS %7.1f MiB  Pss %7.1f MiB\n", a.files,
                rss / 1024.0, pss / 1024.0);
  }
  {
    fs::create_directories(a.dir / "empty-root");
    Service empty(a.dir / "empty", a.dir / "empty-root");
    empty.wait_ready();
    empty.pause();
    std::this_thread::sleep_for(60s);
    const auto [rss, pss] = empty.memory();
    std::printf("60 s after Ready, empty store, paused: VmRSS %7.1f MiB  Pss %7.1f MiB\n", rss / 1024.0,
                pss / 1024.0);
  }

  // 3. Search while the workers index a mixed corpus, then on the quiet index.
  const fs::path corpus = a.dir / "corpus";
  if (!fs::exists(corpus)) mixed_corpus(corpus, a.corpus);
  std::vector<std::string> queries;
  for (unsigned q = 0; q < 50; ++q) queries.push_back(word(q * 97 % 5000) + " " + word(q * 31 % 5000));
  {
    Service s(a.dir / "search", corpus, {{"TAVO_EMBEDDER", "fake"}, {"TAVO_MAX_WORKERS", "4"}});
    s.wait_ready();
    const auto busy = search_load(s.socket(), queries, 10s);
    const auto left = s.queued();
    if (!busy) {
      std::printf("search under load: the service does not answer \"search\" (no search handler)\n");
    } else {
      while (s.queued() != 0) std::this_thread::sleep_for(1s);
      const auto quiet = search_load(s.socket(), queries, 10s);
      std::printf(
          "search, 64 clients, while indexing (%ld jobs left after): p50 %7.2f ms  p95 %7.2f ms  n=%zu\n",
          static_cast<long>(left), pct(*busy, 0.5), pct(*busy, 0.95), busy->size());
      if (quiet)
        std::printf(
            "search, 64 clients, quiet index:                      p50 %7.2f ms  p95 %7.2f ms  n=%zu\n",
            pct(*quiet, 0.5), pct(*quiet, 0.95), quiet->size());
    }
  }
  if (!a.keep) fs::remove_all(a.dir);
  return 0;
}
