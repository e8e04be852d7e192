// One "search" tool call through the official MCP SDK client (one kept session, stdio) against
// `sorvanta --mcp`, beside, in the same run and over the same generated tree:
//   - the floor: the same query sent straight to the service with the socket client;
//   - the reference filesystem MCP server's "search_files" (a glob over the tree) through the
//     same SDK client.
// Latency per call at p50 and p95. The SDK client and the reference server are the pinned npm
// packages in tavo-mcp/tests/node (scripts/setup.sh installs them).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_daemon/config.hpp"
#include "tavo_daemon/launch.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/file_meta.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 10;
constexpr const char* kQuery = "harbour";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void print(const char* name, const std::vector<double>& ms, int errors) {
  std::printf("%-52s %4zu calls  p50 %8.3f ms  p95 %8.3f ms%s\n", name, ms.size(), percentile(ms, 0.5),
              percentile(ms, 0.95), errors ? "  (tool errors!)" : "");
}

// 40 folders of 50 small text files; one file in 25 has the query word in its name, one in 5 in
// its text. The tree is indexed beforehand (index_tree), so the figures are of a full index.
std::size_t write_tree(const fs::path& root) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"budget",  "steel",  "contract", "dredging", "spring", "invoice",
                                          "meeting", "report", "crane",    "quay",     "ferry",  "tide"};
  std::size_t n = 0;
  for (int d = 0; d < 40; ++d) {
    const fs::path dir = root / ("folder-" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f, ++n) {
      const std::string name = (n % 25 == 0 ? "harbour-plan-" : "note-") + std::to_string(n) + ".txt";
      std::ofstream out(dir / name);
      for (int w = 0; w < 120; ++w)
        out << (w == 60 && n % 5 == 0 ? kQuery : words[rng() % words.size()]) << ' ';
      out << '\n';
    }
  }
  return n;
}

// Runs a program and answers what it wrote to standard output.
std::string run(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

void sdk_figures(const char* name, int calls, std::vector<std::string> command) {
  std::vector<std::string> argv = {"node", std::string(TAVO_MCP_NODE_DIR) + "/bench.mjs",
                                   std::to_string(calls), std::to_string(kWarmUp)};
  argv.insert(argv.end(), command.begin(), command.end());
  const std::string text = run(argv);
  try {
    const auto report = nlohmann::json::parse(text);
    print(name, report["latencies_ms"].get<std::vector<double>>(), report["errors"].get<int>());
  } catch (const std::exception& e) {
    std::printf("%-52s failed: %s\n", name, text.c_str());
  }
}

// Indexes the tree into a new database through the indexing pipeline (level 0 rows, level 1 by
// the real extractors, level 2 by the test embedder), so the service starts on a full index.
std::string index_tree(const fs::path& root, const fs::path& db) {
  using tavo_core::store::sqlite::SqliteStore;
  auto store = SqliteStore::open(db);
  if (!store) return store.error().message();
  auto source = store->ensure_source("fs", root.native());
  if (!source) return source.error().message();
  std::vector<tavo_core::model::ItemMeta> metas;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto st = tavo_platform::status_nofollow(e.path());
    if (st) metas.push_back(tavo_core::model::ItemMeta::from_file(tavo_platform::file_meta(e.path(), *st)));
  }
  if (auto r = store->upsert_items(*source, metas); !r) return r.error().message();
  tavo_core::index::pipeline::Pipeline<SqliteStore> p(*store, tavo_core::clock::shared_system_clock());
  p.embedder = tavo_models::Batched::fake(256);
  if (auto r = p.enqueue_backlog(); !r) return r.error().message();
  for (int level : {1, 2}) {
    for (;;) {
      auto r = p.step(level);
      if (!r) return r.error().message();
      if (*r == tavo_core::index::pipeline::StepOutcome::Idle) break;
    }
  }
  return {};
}

// Waits until the service reports Ready (at most a minute).
bool wait_ready(const fs::path& socket) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < end) {
    if (auto client = tavo_ipc::Client::connect(socket, "tavo-cli")) {
      auto reply = client->request(tavo_ipc::request::Status{});
      const auto* s = reply ? std::get_if<tavo_ipc::response::Status>(&*reply) : nullptr;
      if (s != nullptr && s->daemon == tavo_ipc::DaemonState::Ready) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  std::string tmpl = (fs::temp_directory_path() / "tavo-mcp-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  const std::size_t files = write_tree(root);
  fs::create_directories(dir / "db");
  if (auto failed = index_tree(root, dir / "db" / "tavo.db"); !failed.empty()) {
    std::fprintf(stderr, "indexing: %s\n", failed.c_str());
    return 1;
  }
  const std::vector<std::pair<const char*, std::string>> env = {
      {"TAVO_SOCKET", (dir / "tavo.sock").string()},
      {"TAVO_DB", (dir / "db" / "tavo.db").string()},
      {"TAVO_CONFIG", (dir / "config.toml").string()},
      {"TAVO_ROOTS", root.string()},
      {"TAVO_EMBEDDER", "fake"},
      {"TAVO_BOOKMARKS", "0"},
      {"TAVO_LOG", "warn"},
      {"TAVO_MODELS_DIR", (dir / "models").string()},
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()}};
  for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);

  auto config = tavo_daemon::config::Config::load();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().full().c_str());
    return 1;
  }
  if (auto started = tavo_daemon::ensure_running(*config, TAVO_SORVANTA_EXE); !started) {
    std::fprintf(stderr, "service: %s\n", started.error().full().c_str());
    return 1;
  }
  std::printf("tree: %zu files under %s; query \"%s\"\n", files, root.c_str(), kQuery);
  if (!wait_ready(config->socket)) std::printf("(the service did not report Ready within a minute)\n");

  {
    auto client = tavo_ipc::Client::connect(config->socket, "tavo-mcp");
    if (!client) return 1;
    std::vector<double> ms;
    int errors = 0;
    for (int i = 0; i < kWarmUp + calls; ++i) {
      tavo_ipc::request::Search search;
      search.query = kQuery;
      search.limit = 10;
      const auto start = Clock::now();
      auto reply = client->request(search);
      const std::chrono::duration<double, std::milli> took = Clock::now() - start;
      if (!reply) ++errors;
      if (i >= kWarmUp) ms.push_back(took.count());
    }
    print("socket client -> service (floor)", ms, errors);
  }
  sdk_figures("SDK client -> sorvanta --mcp, tool search", calls,
              {"search", nlohmann::json{{"query", kQuery}}.dump(), TAVO_SORVANTA_EXE, "--mcp"});
  sdk_figures(
      "SDK client -> server-filesystem, tool search_files", calls,
      {"search_files",
       nlohmann::json{{"path", root.string()}, {"pattern", std::string("**/*") + kQuery + "*"}}.dump(),
       "node",
       std::string(TAVO_MCP_NODE_DIR) + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js",
       root.string()});

  if (auto client = tavo_ipc::Client::connect(config->socket, "tavo-cli"))
    (void)client->request(tavo_ipc::request::Shutdown{});
  for (int i = 0; i < 100 && fs::exists(config->socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
