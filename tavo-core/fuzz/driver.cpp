// A small mutation driver for the extractor fuzz targets, standing in for libFuzzer's main.
//
// The targets are the libFuzzer entry point (LLVMFuzzerTestOneInput), but they link the
// extractors, which use std::expected, and the installed clang cannot compile that with this
// standard library. So they are built with g++ under AddressSanitizer and driven here: seeds come
// from the target (made by the fixture generators), and every run mutates one of them (bit flips,
// interesting bytes, dictionary tokens, chunk copies, deletions, repeats, truncation, splices with
// another seed). Without coverage feedback the pool grows by keeping a small random share of the
// mutants, which lets mutations stack.
//
// Usage: <target> [--seconds N] [--seed S] [files...]; with files, each is run once (to replay a
// crash). When the sanitizer stops the process, the input is written to fuzz-crash-<pid>.bin.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input under test, written out if the process dies; never destroyed, because the leak
// check that may stop the process runs after static destructors.
std::string& current = *new std::string;

void dump_current() {
  const std::string name = "fuzz-crash-" + std::to_string(::getpid()) + ".bin";
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "input written to %s\n", name.c_str());
  }
}

constexpr std::size_t kMaxInput = 1 << 20;

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> dict) : rng_(seed), dict_(std::move(dict)) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void mutate(std::string& s, const std::string& other) {
    const int rounds = 1 + static_cast<int>(below(6));
    for (int i = 0; i < rounds; ++i) once(s, other);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
  }

 private:
  void once(std::string& s, const std::string& other) {
    static constexpr char kInteresting[] = {0,   '\xFF', '\x7F', '\x80', '<', '>',  '&', '"',
                                            '/', '0',    '9',    '-',    ' ', '\n', ';', '#'};
    switch (below(9)) {
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[below(s.size())] = kInteresting[below(sizeof kInteresting)];
        break;
      case 2:
        if (!dict_.empty()) s.insert(below(s.size() + 1), dict_[below(dict_.size())]);
        break;
      case 3: {  // delete a chunk
        if (s.empty()) break;
        const auto at = below(s.size());
        s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 64)));
        break;
      }
      case 4: {  // copy a chunk of this input elsewhere
        if (s.empty()) break;
        const auto from = below(s.size());
        const auto len = 1 + below(std::min<std::size_t>(s.size() - from, 256));
        const std::string chunk = s.substr(from, len);
        s.insert(below(s.size() + 1), chunk);
        break;
      }
      case 5: {  // repeat a chunk many times (growth, nesting)
        if (s.empty()) break;
        const auto from = below(s.size());
        const std::string chunk = s.substr(from, 1 + below(std::min<std::size_t>(s.size() - from, 32)));
        std::string rep;
        for (std::size_t k = 0, n = 2 + below(500); k < n; ++k) rep += chunk;
        s.insert(from, rep);
        break;
      }
      case 6:
        if (!s.empty()) s.resize(below(s.size()));
        break;
      case 7: {  // splice with another seed
        if (other.empty()) break;
        const auto cut = below(s.size() + 1);
        const auto from = below(other.size());
        s = s.substr(0, cut) + other.substr(from);
        break;
      }
      default: {  // overwrite with random bytes
        if (s.empty()) break;
        const auto at = below(s.size());
        for (std::size_t k = 0, n = 1 + below(8); k < n && at + k < s.size(); ++k) {
          s[at + k] = static_cast<char>(below(256));
        }
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> dict_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::stoull(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  __sanitizer_set_death_callback(&dump_current);
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      current.assign(std::istreambuf_iterator<char>(in), {});
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
    }
    return 0;
  }

  std::vector<std::string> pool = tavo_fuzz::seeds();
  Mutator m(seed, tavo_fuzz::dictionary());
  std::fprintf(stderr, "%zu seeds, rng seed %llu, %.0f s\n", pool.size(),
               static_cast<unsigned long long>(seed), seconds);
  for (const auto& s : pool) {
    current = s;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    current = pool[m.below(pool.size())];
    m.mutate(current, pool[m.below(pool.size())]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
    ++runs;
    if (m.below(100) == 0 && pool.size() < 5000) pool.push_back(current);
  }
  std::fprintf(stderr, "done: %llu runs, pool %zu\n", static_cast<unsigned long long>(runs), pool.size());
  return 0;
}
