// Extraction throughput per file type through the real isolation boundary, side by side with the
// command-line tool a user has for the same type, in the same run.
//
// Ours: extract_file with an ExtractSandbox, as the service runs it: PDF, Office and mail in a
// worker process (this executable serves as the worker), text types in-process. One caller, so
// one worker. Theirs, one process per file as a user or a script would run them: `pdftotext
// FILE -` for PDF, `unzip -p FILE <document parts>` for Office packages, `cat FILE` for the text
// types and mail (there is no common mail-to-text tool). Both write to nowhere; only the time
// counts. Files/s and MB/s are of input bytes. The same extraction without the worker processes
// ("in-proc") shows what the boundary costs.
//
//   scripts/fixtures/extract_corpus.py /tmp/corpus --files 50000 --mb 1000
//   build/bin/tavo_extract_docs_bench /tmp/corpus [--max-files-per-type N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/extract/sandbox.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavo_core::extract;

namespace {

struct Figures {
  std::size_t files = 0, failed = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> tool_for(const std::string& type, const std::string& file) {
  if (type == "pdf") return {"pdftotext", "-q", file, "-"};
  if (type == "docx") return {"unzip", "-p", file, "word/document.xml"};
  if (type == "xlsx") return {"unzip", "-p", file, "xl/*.xml"};
  if (type == "pptx")
    return {"unzip", "-p", file, "ppt/presentation.xml", "ppt/slides/*.xml", "ppt/notesSlides/*.xml"};
  return {"cat", file};
}

std::string tool_name(const std::string& type) {
  if (type == "pdf") return "pdftotext";
  if (type == "docx" || type == "xlsx" || type == "pptx") return "unzip -p";
  return "cat";
}

void print(const char* who, const std::string& type, const Figures& f) {
  std::printf("%-9s %-10s %7zu files %8.1f MB %8.2f s %9.1f files/s %8.2f MB/s  failed %zu\n", type.c_str(),
              who, f.files, static_cast<double>(f.bytes) / 1e6, f.seconds,
              static_cast<double>(f.files) / f.seconds, static_cast<double>(f.bytes) / 1e6 / f.seconds,
              f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = worker_main(argc, argv, default_worker_table()); rc >= 0) return rc;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS [--max-files-per-type N]\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  std::size_t max_files = SIZE_MAX;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--max-files-per-type") max_files = std::stoul(argv[i + 1]);
  }
  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> by_type;
  for (const auto& dir : fs::directory_iterator(corpus)) {
    if (!dir.is_directory()) continue;
    auto& list = by_type[dir.path().filename().string()];
    for (const auto& f : fs::directory_iterator(dir.path())) {
      if (f.is_regular_file()) list.emplace_back(f.path().string(), f.file_size());
    }
    std::sort(list.begin(), list.end());
    if (list.size() > max_files) list.resize(max_files);
  }

  SandboxOptions options;
  options.executable = fs::read_symlink("/proc/self/exe");
  ExtractSandbox sandbox(options);
  ExtractLimits limits;
  limits.timeout = std::chrono::seconds(30);

  std::printf("corpus %s\n", corpus.c_str());
  std::map<std::string, std::pair<Figures, Figures>> all;
  for (const auto& [type, files] : by_type) {
    Figures ours, inproc, theirs;
    // Warm the page cache and the worker first, so neither side pays for the disk.
    for (const auto& [path, size] : files) (void)fs::file_size(path);
    (void)extract_file(files.front().first, limits, &sandbox);
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& [path, size] : files) {
      const auto r = extract_file(path, limits, &sandbox);
      ++ours.files;
      ours.bytes += size;
      if (!r) ++ours.failed;
    }
    ours.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    for (const auto& [path, size] : files) {
      const auto r = extract_file(path, limits, nullptr);
      ++inproc.files;
      inproc.bytes += size;
      if (!r) ++inproc.failed;
    }
    inproc.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    for (const auto& [path, size] : files) {
      ++theirs.files;
      theirs.bytes += size;
      if (run_tool(tool_for(type, path)) != 0) ++theirs.failed;
    }
    theirs.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print("sorvanta", type, ours);
    print("(in-proc)", type, inproc);
    print(tool_name(type).c_str(), type, theirs);
    std::printf("%-9s ratio      %.2fx the tool's throughput\n\n", type.c_str(),
                theirs.seconds / ours.seconds);
    std::fflush(stdout);
  }
  return 0;
}
