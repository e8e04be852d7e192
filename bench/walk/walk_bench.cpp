// Directory walk against find over one generated tree (see README.md).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_platform/rules.hpp"
#include "tavo_platform/walk.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 1000;

struct Args {
  fs::path root;
  long files = 1'000'000;
  int runs = 5;
};

Args parse(int argc, char** argv) {
  // Arguments are read in pairs. An unknown key is skipped with its value, and a last key without
  // a value is ignored.
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--root") a.root = argv[i + 1];
    if (k == "--files") a.files = std::atol(argv[i + 1]);
    // At least one run is needed, because median cannot take an empty list.
    if (k == "--runs") a.runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // The file count is part of the default name, so trees of different sizes stay side by side and
  // can each be reused.
  if (a.root.empty()) a.root = fs::temp_directory_path() / ("tavo-bench-walk-" + std::to_string(a.files));
  return a;
}

// Folder 137 becomes g5/d12, since 137 / 25 is 5 with 12 left over.
fs::path folder(const fs::path& root, int i) {
  return root / ("g" + std::to_string(i / 25)) / ("d" + std::to_string(i % 25));
}

// 40 × 25 folders holding files/1000 empty files each; a marker records a finished tree.
void generate(const Args& a) {
  const fs::path marker = a.root / "complete.txt";
  std::ifstream in(marker);
  long have = 0;
  if (in >> have && have == a.files) {
    std::printf("reusing tree %s (%ld files)\n", a.root.c_str(), a.files);
    return;
  }
  std::printf("generating %ld files under %s ...\n", a.files, a.root.c_str());
  std::fflush(stdout);
  // Everything under the root is deleted when the marker is absent or holds another count, so
  // --root must name a folder kept for this benchmark.
  fs::remove_all(a.root);
  const long per = a.files / kFolders;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    threads.emplace_back([&] {
      // Threads draw folder numbers from the shared counter, so each folder is filled by exactly
      // one thread and faster threads take more.
      for (int i; (i = next++) < kFolders;) {
        const fs::path dir = folder(a.root, i);
        fs::create_directories(dir);
        // The remainder is spread over the first folders: with 1,000,500 files, folders 0 to 499
        // get 1001 and the others 1000.
        const long n = per + (i < a.files % kFolders ? 1 : 0);
        for (long f = 0; f < n; ++f) {
          const std::string p = (dir / ("f" + std::to_string(f) + ".txt")).native();
          const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Written only after all threads have finished, so an interrupted run leaves no marker and the
  // next one starts afresh.
  std::ofstream(marker) << a.files;
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Standard output goes to /dev/null, so find still formats a line per entry but no terminal or
// pipe slows it down. The arguments are kept in strings because posix_spawn takes pointers to
// non-const characters.
void run_find(const fs::path& root) {
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "/usr/bin/find", r = root.native(), p = "-printf", f = "%s %T@\n";
  char* argv[] = {prog.data(), r.data(), p.data(), f.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  ::posix_spawn_file_actions_destroy(&fa);
  // Waiting for the child makes the caller's timing cover the whole run of find, not just its
  // launch.
  int status;
  ::waitpid(pid, &status, 0);
}

// The number of files the walk reported.
long run_walk(const tavo_platform::walk::WalkEnumerator& w, const fs::path& root) {
  long files = 0;
  // The comparison adds 1 for a file and 0 for other entries; the loop ends when next returns
  // nothing.
  auto s = w.enumerate(root);
  while (auto m = s.next()) files += m->kind == tavo_platform::EntryKind::File;
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  generate(a);
  const char* home = std::getenv("HOME");
  tavo_platform::walk::WalkEnumerator walker(tavo_platform::rules::platform_default(home ? home : "/root"));

  long seen = run_walk(walker, a.root);  // warm the cache
  run_find(a.root);
  std::vector<double> walk_t, find_t;
  // Walk and find alternate, so a slow spell of the machine tends to affect both.
  for (int i = 0; i < a.runs; ++i) {
    walk_t.push_back(seconds_of([&] { seen = run_walk(walker, a.root); }));
    find_t.push_back(seconds_of([&] { run_find(a.root); }));
  }
  const double w = median(walk_t), f = median(find_t);
  std::printf("tree: %ld files in %d folders (the walk reported %ld files: the tree and its marker)\n",
              a.files, kFolders, seen);
  std::printf("%u cores, %u walker threads, %d timed runs each after one warm-up run\n",
              std::thread::hardware_concurrency(), tavo_platform::walk::walker_threads(), a.runs);
  std::printf("%-36s %10s %14s\n", "", "median s", "files/s");
  // Both rates divide by the requested file count, without the marker: 1,000,000 files in 2 s
  // gives 500,000 files/s.
  std::printf("%-36s %10.3f %14.0f\n", "tavo walk (WalkEnumerator)", w, a.files / w);
  std::printf("%-36s %10.3f %14.0f\n", "find -printf '%s %T@\\n' >/dev/null", f, a.files / f);
  std::printf("ratio walk/find: %.2fx\n", f / w);
  return 0;
}
