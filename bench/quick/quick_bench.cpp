// Quick search from key to painted results: the built page in Debian's chromium (driven by
// quick_bench.mjs), its shell channel relayed to this program's command dispatcher, which asks
// the real service on a generated mixed corpus; then the same queries from a protocol client.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavo_desktop/app.hpp"
#include "tavo_desktop/commands.hpp"
#include "tavo_desktop/items.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_test/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the samples by value because it sorts them: main later pairs total and debounce by index,
// which sorting the originals would break.
void row(const std::string& label, std::vector<double> v) {
  if (v.empty()) {
    fmt::print("  {:<52} no samples\n", label);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    // Picks the nearest sample without interpolating. With 200 samples, p95 is 0.95 * 199 + 0.5 =
    // 189.55, so index 189.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
  };
  fmt::print("  {:<52} p50 {:8.2f} ms   p95 {:8.2f} ms   (n={})\n", label, at(0.5), at(0.95), v.size());
}

// Made-up words, so that names and texts share a vocabulary the way real folders do.
std::vector<std::string> vocabulary(std::mt19937& rng, std::size_t n) {
  static const char* syllables[] = {"ka", "lo", "mi",  "ren", "sa",  "tor", "vel", "qui", "dan", "ex",
                                    "po", "lu", "zer", "an",  "bri", "cos", "fe",  "gal", "hu",  "ny"};
  std::vector<std::string> words;
  // The upper bound 19 is the last index of the 20 syllables and must change with the table.
  std::uniform_int_distribution<int> pick(0, 19), len(2, 4);
  while (words.size() < n) {
    std::string w;
    // The length is drawn once, as the loop starts, giving two to four syllables. Repeated words
    // are kept.
    for (int i = len(rng); i > 0; --i) w += syllables[pick(rng)];
    words.push_back(w);
  }
  return words;
}

struct Corpus {
  fs::path root;
  // Entry i belongs to file i, so the last entry names the file written last.
  std::vector<std::pair<std::string, std::string>> names;  // two name words of each file
};

// Text, Markdown, CSV and source files in nested folders; each named by two words and a number.
Corpus generate(const fs::path& root, std::size_t files) {
  // A fixed seed keeps names and texts the same from run to run, so timings can be compared.
  std::mt19937 rng(25);
  const auto words = vocabulary(rng, 600);
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  Corpus c{root, {}};
  static const char* ext[] = {"txt", "md", "csv", "cpp"};
  for (std::size_t i = 0; i < files; ++i) {
    const std::string a = words[word(rng)], b = words[word(rng)];
    // 20 and 7 share no factor, so the pairs repeat only after 140 files: file 0 goes to d0/s0,
    // file 20 to d0/s6. As 4 divides 20, each d folder holds a single file type.
    const fs::path dir = root / fmt::format("d{}", i % 20) / fmt::format("s{}", i % 7);
    fs::create_directories(dir);
    std::string body;
    // Every twelfth word ends a line, so 300 words make 25 lines; in a csv file, where blanks
    // become commas, those are rows of 12 cells.
    for (int k = 0; k < 300; ++k) body += words[word(rng)] + (k % 12 == 11 ? "\n" : " ");
    const char* e = ext[i % 4];
    if (std::string(e) == "csv") std::replace(body.begin(), body.end(), ' ', ',');
    if (std::string(e) == "md") body = "# " + a + " " + b + "\n\n" + body;
    // The number i keeps file names unique when the same two words are drawn twice. The temporary
    // stream closes at the end of the statement.
    std::ofstream(dir / fmt::format("{}-{}-{}.{}", a, b, i, e)) << body;
    c.names.emplace_back(a, b);
  }
  return c;
}

// Owns one service process for the length of a scope. The constructor points its home, database,
// socket and settings into dir, away from the user's own, and the destructor asks it to stop and
// waits until it has, so the files can be deleted afterwards.
class Service {
 public:
  Service(const fs::path& dir, const fs::path& root) : dir_(dir) {
    // socket() already works here because dir_ is set in the initialiser list, before the
    // constructor body runs.
    const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                    {"XDG_DATA_HOME", (dir / "data").string()},
                                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                    {"TAVO_DB", (dir / "tavo.db").string()},
                                                    {"TAVO_SOCKET", socket().string()},
                                                    {"TAVO_CONFIG", (dir / "config.toml").string()},
                                                    {"TAVO_ROOTS", root.string()},
                                                    {"TAVO_EMBEDDER", "fake"},
                                                    {"TAVO_BOOKMARKS", "0"},
                                                    {"TAVO_LIBRARY_DIR", (dir / "lib").string()},
                                                    {"TAVO_MODELS_DIR", (dir / "models").string()}};
    fs::create_directories(dir / "home");
    pid_ = tavo_test::spawn({TAVO_SORVANTA_EXE, "--daemon"}, env, dir / "stderr.txt");
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  fs::path socket() const { return dir_ / "service.sock"; }
  fs::path db() const { return dir_ / "tavo.db"; }

  // Returns 0 for a refused connection, a failed request or an unexpected answer as well as for no
  // hits, so main can poll it while the service is still starting.
  std::size_t hits(const std::string& q) {
    auto c = tavo_ipc::Client::connect(socket(), "probe", std::chrono::seconds(5));
    if (!c) return 0;
    auto r = c->request(tavo_ipc::request::Search{q, {}, 12});
    const auto* s = r ? std::get_if<tavo_ipc::response::Search>(&*r) : nullptr;
    return s ? s->hits.size() : 0;
  }
  // Whether the service is ready and its indexing has nothing left to do.
  bool idle() {
    auto c = tavo_ipc::Client::connect(socket(), "probe", std::chrono::seconds(5));
    if (!c) return false;
    auto r = c->request(tavo_ipc::request::Status{});
    const auto* s = r ? std::get_if<tavo_ipc::response::Status>(&*r) : nullptr;
    return s && s->daemon == tavo_ipc::DaemonState::Ready && s->scheduler.state == "idle";
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The desktop's window actions as no-ops that report success, since no window exists here.
// pick_folder answers as if nothing was chosen.
struct NoWindows : tavo_desktop::Host {
  std::expected<void, tavo_desktop::CmdError> show_settings(const std::optional<std::string>&) override {
    return {};
  }
  void quick_hide() override {}
  void continue_in_window(const std::string&) override {}
  void preview(std::int64_t) override {}
  std::expected<std::optional<std::string>, tavo_desktop::CmdError> pick_folder(const std::string&) override {
    return std::optional<std::string>();
  }
};

struct NoOpening : tavo_desktop::Opener {
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  std::expected<void, std::string> reveal(const std::filesystem::path&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3000;
  char tmpl[] = "/tmp/tavo-quick-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl has to be a writable array and not a pointer to a
  // literal.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path work = tmpl;

  const Corpus corpus = generate(work / "tree", files);
  std::vector<std::string> queries;
  std::mt19937 rng(7);
  // Needs at least one file: with none, size() - 1 would wrap around, and names.back() below would
  // have nothing to return.
  std::uniform_int_distribution<std::size_t> pick(0, corpus.names.size() - 1);
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto& [a, b] = corpus.names[pick(rng)];
    // Even rounds search for one word and odd rounds for both words of the same file name.
    queries.push_back(i % 2 ? a + " " + b : a);
  }
  std::ofstream(work / "queries.json") << json(queries).dump();

  // As a wait status, 1 doesn't count as a normal exit, so the program reports failure unless
  // waitpid stores a clean one.
  int status = 1;
  {
    Service service(work / "service", corpus.root);
    const auto t0 = Clock::now();
    const auto& last = corpus.names.back();
    // The file texts use the same words, so a hit need not be the last file; the idle() loop below
    // is what waits for the rest. Both loops share t0 and so one limit of ten minutes, after which
    // the run goes on with what is indexed.
    while (service.hits(last.first + " " + last.second) == 0 && ms_since(t0) < 600'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Measured on a settled index: text and meaning of every file done.
    while (!service.idle() && ms_since(t0) < 600'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fmt::print("quick search, {} files (txt, md, csv, cpp), {} queries; indexed in {:.1f} s\n", files,
               queries.size(), ms_since(t0) / 1000);

    tavo_daemon::config::Config config;
    config.db = service.db();
    config.socket = service.socket();
    tavo_desktop::App app(std::move(config));
    NoWindows host;
    NoOpening opener;
    tavo_desktop::Dispatcher dispatcher(app, host, opener);
    dispatcher.set_executable(TAVO_SORVANTA_EXE);

    int to_node[2], from_node[2];
    // dup2 clears the close-on-exec flag, so the child keeps only its standard input and output.
    // If it also inherited the write end of to_node, it would never see its input end.
    if (::pipe2(to_node, O_CLOEXEC) != 0 || ::pipe2(from_node, O_CLOEXEC) != 0) return 1;
    const pid_t node = ::fork();
    if (node == 0) {
      ::dup2(to_node[0], 0);
      ::dup2(from_node[1], 1);
      ::execlp("node", "node", TAVO_QUICK_SCRIPT, TAVO_WEB_DIR, TAVO_WEB_DIST,
               (work / "queries.json").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_node[0]);
    ::close(from_node[1]);
    // Keeps each reply line whole if answers come from several threads, and guards the closing of
    // the pipe below.
    std::mutex write_lock;
    FILE* in = ::fdopen(from_node[0], "r");
    json result;
    char* line = nullptr;
    std::size_t cap = 0;
    // getline grows and reuses one buffer, freed once after the loop. The loop ends when the
    // script's side of the pipe is closed.
    for (ssize_t n; (n = ::getline(&line, &cap, in)) > 0;) {
      std::string l(line, static_cast<std::size_t>(n));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("call ", 0) == 0) {
        // "call 7 search {...}" has blanks at 6 and 13, so the id is "7", the command "search",
        // and the rest from 14 is JSON. Parsing without exceptions yields a discarded value for
        // bad input.
        const auto a = l.find(' ', 5), b = l.find(' ', a + 1);
        const std::string id = l.substr(5, a - 5), cmd = l.substr(a + 1, b - a - 1);
        json args = json::parse(l.substr(b + 1), nullptr, false);
        dispatcher.call(cmd, args, [&write_lock, fd = to_node[1], id](bool ok, std::string value) {
          // id and value go in without quotes, so both must already be valid JSON. The newline
          // ends the message.
          const std::string out = fmt::format("{{\"id\":{},\"ok\":{},\"value\":{}}}\n", id, ok, value);
          std::lock_guard l(write_lock);
          (void)!::write(fd, out.data(), out.size());
        });
      } else if (l.rfind("result ", 0) == 0) {
        result = json::parse(l.substr(7), nullptr, false);
      } else {
        fmt::print(stderr, "{}\n", l);
      }
    }
    std::free(line);
    std::fclose(in);
    ::waitpid(node, &status, 0);
    {
      // Holding the lock means no reply is halfway through a write when the descriptor closes.
      std::lock_guard l(write_lock);
      ::close(to_node[1]);
    }

    // Filled together, so the same index in all four vectors is the same search.
    std::vector<double> total, debounce, bridge, render;
    if (result.is_object()) {
      for (const auto& s : result["samples"]) {
        total.push_back(s["total"]);
        debounce.push_back(s["debounce"]);
        bridge.push_back(s["bridge"]);
        render.push_back(s["render"]);
      }
      fmt::print("chromium, quick-search page, bridge relayed to the service ({} without hits):\n",
                 result.value("missed", 0));
    } else {
      fmt::print("chromium run failed (node status {})\n", status);
    }
    row("key event -> results painted", total);
    row("  of which: key -> search sent (debounce)", debounce);
    row("  of which: sent -> answer in page (relay + service)", bridge);
    row("  of which: answer -> frame after the list commits", render);
    // Subtracts sample by sample, 80 ms total less 30 ms debounce giving 50, because a difference
    // of two percentiles isn't the percentile of the differences.
    row("  total without the debounce", [&] {
      std::vector<double> v;
      for (std::size_t i = 0; i < total.size(); ++i) v.push_back(total[i] - debounce[i]);
      return v;
    }());

    // The service alone: the same queries from the protocol client, on one kept connection and
    // with a connection per query (connect, hello, search, as the desktop asks).
    std::vector<double> kept, fresh;
    // Connected outside the timer, so the kept samples hold the request alone. If this fails, that
    // row prints "no samples".
    auto c = tavo_ipc::Client::connect(service.socket(), "tavo-desktop");
    for (const auto& q : queries) {
      if (c) {
        const auto t = Clock::now();
        if (c->request(tavo_ipc::request::Search{q, {}, 12})) kept.push_back(ms_since(t));
      }
      // Starts before connecting, so the sample includes the connection set-up. Failed searches
      // add no sample, and n in the printed row shows how many succeeded.
      const auto t = Clock::now();
      auto one = tavo_ipc::Client::connect(service.socket(), "tavo-desktop");
      if (one && one->request(tavo_ipc::request::Search{q, {}, 12})) fresh.push_back(ms_since(t));
    }
    fmt::print("the service alone, same queries (socket client, limit 12):\n");
    row("search on a kept connection", kept);
    row("connect + hello + search", fresh);
  }
  std::error_code ec;
  // Runs after the inner block has stopped the service, so nothing still writes here. A failed
  // clean-up doesn't affect the exit code, which depends on the browser run alone.
  fs::remove_all(work, ec);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
