// The models benchmark, one run, three figures side by side:
//   1. tokenizer throughput (texts/s, MB/s) of our tokenizer.json reader against Debian's
//      SentencePiece C++ library, on the same model (trained here on the generated multilingual
//      text) and the same texts;
//   2. ONNX inference (texts/s) of a generated 6-layer transformer-shaped encoder, batch 32 at
//      256 tokens, through our backend against the same runtime library driven by
//      onnxruntime-node (ort_node_bench.js), on identical input tensors and thread counts;
//   3. resident memory with the model loaded and after the lazy embedder's idle unload.
// Figures only; nothing here passes or fails.
#include <fmt/format.h>
#include <sched.h>
#include <sentencepiece_processor.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavo_models/e5.hpp"
#include "tavo_models/files.hpp"
#include "tavo_models/lazy.hpp"
#include "tavo_models/tokenizer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavo_models;

namespace {

// Keeps spaces and shell characters in a path literal. The string itself must not contain a single
// quote, which would end the quoting early.
std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// Returns the command's standard output, while its standard error goes to the terminal. A non-zero
// exit ends the whole benchmark, because later steps read the files these commands write.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

fs::path fixture(const std::string& name) {
  return fs::path(TAVO_SOURCE_DIR) / "scripts" / "fixtures" / name;
}

std::size_t resident_mib() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  // The second number in statm is the resident size in pages, so it is multiplied by the page
  // size. The division rounds down to whole MiB: 25700 pages of 4096 bytes give 100.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// Counts the processors this process may run on, which can be fewer than the machine has, and caps
// them at 8. If the query fails, 4 is used.
int threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return std::min(CPU_COUNT(&set), 8);
  return 4;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best of `rounds` passes over all texts.
template <typename Fn>
double best_pass(int rounds, Fn&& fn) {
  // Other load can only lengthen a pass, so the shortest one is nearest to the real cost. The huge
  // start value loses to the first measurement.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    fn();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// A file that can't be opened gives an empty list, with no error.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Any other word behaves like "all", because the code below only compares with the two names.
  const std::string only = argc > 1 ? argv[1] : "all";           // "tokenizer", "inference" or "all"
  spdlog::set_default_logger(spdlog::stderr_color_mt("bench"));  // figures alone on standard output
  const fs::path tmp = fs::temp_directory_path() / fmt::format("tavo-bench-models-{}", ::getpid());
  fs::create_directories(tmp);
  std::fprintf(stderr, "preparing fixtures in %s\n", tmp.c_str());

  // --- tokenizer -------------------------------------------------------------------------
  run("/bin/sh " + quote(fixture("spm_train_model.sh").string()) + " " + quote((tmp / "spm").string()) +
      " 800");
  // Needs the spm.model written by the training step before it. The same step leaves the corpus
  // text that is read next.
  run("/usr/bin/python3 " + quote(fixture("spm_to_tokenizer_json.py").string()) + " " +
      quote((tmp / "spm.model").string()) + " " + quote((tmp / "tokenizer.json").string()));
  const auto lines = read_lines(tmp / "spm.corpus.txt");
  // Chunk-sized texts (about 1 KB, as the indexer embeds) and short ones (a query, a title).
  std::vector<std::string> texts;
  std::string chunk;
  for (const auto& l : lines) {
    chunk += l + " ";
    // A chunk closes with the line that takes it to 1000 bytes or more, and an unfinished last
    // chunk is dropped. The clear is needed because a moved-from string has no specified content.
    if (chunk.size() >= 1000) texts.push_back(std::move(chunk)), chunk.clear();
  }
  // Every third line is added as a short text, although the same line may already be part of a
  // chunk.
  for (std::size_t i = 0; i < lines.size(); i += 3) texts.push_back(lines[i]);
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  auto tok = tokenizer::Tokenizer::from_file(tmp / "tokenizer.json");
  if (!tok) return std::fprintf(stderr, "%s\n", tok.error().c_str()), 1;
  (void)tok->set_truncation(512);
  sentencepiece::SentencePieceProcessor sp;
  if (!sp.Load((tmp / "spm.model").string()).ok()) return std::fprintf(stderr, "spm load failed\n"), 1;

  std::size_t agree = 0;
  for (const auto& t : texts) {
    std::vector<int> ids;
    (void)sp.Encode(t, &ids);
    std::vector<std::uint32_t> shifted;
    // The two sides number the pieces differently: the tokenizer.json ids are one higher, and the
    // unknown piece is fixed at 3. So library id 5 is compared as 6, while the unknown id becomes
    // 3 whatever its own number.
    for (int id : ids) shifted.push_back(id == sp.unk_id() ? 3u : static_cast<std::uint32_t>(id + 1));
    // Compares whole id sequences, so one different piece makes the text count as not agreeing.
    // The bool adds 0 or 1.
    agree += tok->encode_plain(t) == shifted;
  }
  // Collects the lengths so the compiler can't drop the encoding loops as unused.
  std::size_t sink = 0;
  if (only != "inference") {
    const double ours = best_pass(5, [&] {
      for (const auto& t : texts) sink += tok->encode(t).size();
    });
    const double theirs = best_pass(5, [&] {
      std::vector<int> ids;
      for (const auto& t : texts) {
        (void)sp.Encode(t, &ids);
        sink += ids.size();
      }
    });
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("tokenizer: %zu texts, %.2f MB, vocabulary %zu pieces; ids agree on %zu/%zu texts\n",
                texts.size(), mb, static_cast<std::size_t>(sp.GetPieceSize()), agree, texts.size());
    std::printf("  %-28s %12s %10s\n", "", "texts/s", "MB/s");
    std::printf("  %-28s %12.0f %10.2f\n", "tavo tokenizer.json reader", texts.size() / ours, mb / ours);
    std::printf("  %-28s %12.0f %10.2f\n", "sentencepiece 0.1.97 (C++)", texts.size() / theirs, mb / theirs);
  }
  // The check stands this late because the inference part also needs the tokenizer and the
  // SentencePiece model prepared above.
  if (only == "tokenizer") {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
  }

  // --- inference ---------------------------------------------------------------------------
  const fs::path models = tmp / "models";
  const fs::path folder = models / "encoder";
  fs::create_directories(folder);
  // Ids are shifted up by one, so 1000 pieces reach id 1000. A table of 1002 rows covers ids 0 to
  // 1001, and no id falls outside the embedding.
  const std::size_t vocab = static_cast<std::size_t>(sp.GetPieceSize()) + 2;
  run("/usr/bin/python3 " + quote(fixture("transformer_model.py").string()) + " " +
      quote((folder / "model_quantized.onnx").string()) + " " + std::to_string(vocab) + " 384 6");
  fs::copy_file(tmp / "tokenizer.json", folder / "tokenizer.json");
  ModelSpec spec;
  spec.id = "encoder@bench";
  spec.dir = "encoder";
  // Must match the 384 given to the model script above, since both describe the width of the same
  // output.
  spec.dim = 384;
  spec.pooling = Pooling::Mean;
  for (const char* f : {"model_quantized.onnx", "tokenizer.json"}) {
    // The model is generated anew on each run, so its checksums are taken from the files just
    // written instead of being fixed in the code.
    spec.files.push_back({f, files::sha256_file(folder / f).value(), ""});
  }

  // 32 texts of 256 tokens each (words added while the encoding stays within 256).
  std::vector<std::string> batch;
  // Runs on across all 32 texts and wraps at the end of the word list, so the texts differ from
  // each other.
  std::size_t word_at = 0;
  std::vector<std::string> words;
  for (const auto& l : lines) {
    std::istringstream ws(l);
    for (std::string w; ws >> w;) words.push_back(w);
  }
  for (int i = 0; i < 32; ++i) {
    std::string text;
    for (;;) {
      const std::string next = text + (text.empty() ? "" : " ") + words[word_at % words.size()];
      // Encodes the whole text again for each added word, since the limit applies to the complete
      // encoding. A word that doesn't fit is not counted in word_at and starts the next text, so a
      // text may stay a few tokens short of 256.
      if (tok->encode(next).size() > 256) break;
      text = next;
      ++word_at;
    }
    batch.push_back(text);
  }
  // The views point into the strings of batch, which must stay unchanged while the views are in
  // use.
  const std::vector<std::string_view> views(batch.begin(), batch.end());
  const auto enc = tok->encode_batch(views);
  // One length stands for all rows, as the node script receives a single number. This depends on
  // encode_batch returning rows of equal length.
  const std::size_t len = enc[0].ids.size();
  {
    // Writes the ids of all 32 rows first and then all attention masks, as 64-bit integers in the
    // machine's byte order. At 256 tokens that is 2 * 32 * 256 * 8 = 131072 bytes. The block
    // closes the file before the node process reads it.
    std::ofstream out(tmp / "inputs.bin", std::ios::binary);
    for (int part = 0; part < 2; ++part) {
      for (const auto& e : enc) {
        for (auto v : part == 0 ? e.ids : e.attention_mask) {
          const std::int64_t x = v;
          out.write(reinterpret_cast<const char*>(&x), sizeof x);
        }
      }
    }
  }

  // Memory through the lazily loaded embedder: loaded by a request, released when idle.
  const std::size_t before = resident_mib();
  // An idle time of zero lets the unload below happen straight after the request, without a wait.
  auto lazy = LazyEmbedder::create(models, spec, std::chrono::seconds(0)).value();
  (void)lazy->embed(views, EmbedKind::Query);
  const std::size_t loaded = resident_mib();
  const bool released = lazy->unload_if_idle();
  const std::size_t after = resident_mib();

  // The two sides take turns, three rounds of three runs each, and each side's best run counts:
  // the machine's other load comes and goes, and turns let both sides meet the same conditions.
  const int warmup = 1, runs = 3, rounds = 3;
  // Loaded only after the memory readings, since a second copy of the model would otherwise count
  // in them.
  auto model = e5::E5Onnx::load(folder, spec);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().display().c_str()), 1;
  // The first run is left untimed because it can include one-time set-up. The node script is given
  // the same warm-up count.
  for (int i = 0; i < warmup; ++i) (void)(*model)->embed(views, EmbedKind::Passage);

  // The environment variable wins over the folder fixed at build time.
  const char* env_deps = std::getenv("TAVO_DEPS_DIR");
  const fs::path deps = env_deps ? fs::path(env_deps) : fs::path(TAVO_DEPS_DIR);
  // Both files are needed for the node side. Without them that side is skipped and our own figures
  // are still printed.
  const bool have_node = fs::exists(deps / "onnxruntime-common" / "onnxruntime-common-1.29.0.tgz") &&
                         fs::exists(deps / "onnxruntime-node-binding" / "onnxruntime_binding.node");
  const fs::path nodedir = tmp / "node";
  if (have_node) {
    fs::create_directories(nodedir / "bin");
    // The npm archive unpacks into a folder named "package", which is the path passed to the
    // script later.
    run("tar -xzf " + quote((deps / "onnxruntime-common" / "onnxruntime-common-1.29.0.tgz").string()) +
        " -C " + quote(nodedir.string()));
    // The binding finds the runtime beside itself ($ORIGIN): the very library our backend opens.
    fs::copy_file(deps / "onnxruntime-node-binding" / "onnxruntime_binding.node",
                  nodedir / "bin" / "onnxruntime_binding.node");
    fs::copy_file(deps / "onnxruntime" / "libonnxruntime.so.1", nodedir / "bin" / "libonnxruntime.so.1");
  }
  double ours_s = 1e300, node_s = 1e300;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < runs; ++i) {
      // The timing covers the whole embed call, from the texts to the finished vectors.
      const auto t0 = Clock::now();
      if (auto r = (*model)->embed(views, EmbedKind::Passage); !r) {
        return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 1;
      }
      ours_s = std::min(ours_s, seconds_since(t0));
    }
    if (!have_node) continue;
    // Each round starts a new node process, but its start-up doesn't count: the script reports its
    // own best time, and only that value is read from the output.
    const std::string line = run(fmt::format(
        "node {} {} {} {} {} 32 {} {} {} {}",
        quote((fs::path(TAVO_SOURCE_DIR) / "bench/models/ort_node_bench.js").string()),
        quote((nodedir / "package").string()), quote((nodedir / "bin" / "onnxruntime_binding.node").string()),
        quote((folder / "model_quantized.onnx").string()), quote((tmp / "inputs.bin").string()), len,
        threads(), warmup, runs));
    const auto at = line.find("\"best_seconds\":");
    // The 15 skips the key with its quotes and colon, and strtod stops at the first character
    // after the number. Without the key, node_s keeps its earlier value.
    if (at != std::string::npos) node_s = std::min(node_s, std::strtod(line.c_str() + at + 15, nullptr));
  }
  std::printf(
      "inference: 6-layer encoder, hidden 384, 12 heads, batch 32 x %zu tokens, %d intra-op threads, best of "
      "%d runs\n",
      len, threads(), runs * rounds);
  std::printf("  %-28s %12s %12s\n", "", "texts/s", "s/batch");
  std::printf("  %-28s %12.1f %12.3f\n", "tavo E5Onnx (C API)", 32 / ours_s, ours_s);
  // The start value 1e300 still standing means that no node run gave a time, so the reason is
  // printed instead of a figure.
  if (node_s < 1e300) {
    // A positive percentage means our side is faster: 0.55 s against our 0.50 s gives 100 * (1.1 -
    // 1) = +10 %.
    std::printf("  %-28s %12.1f %12.3f   (ours %+.1f %%)\n", "onnxruntime-node 1.29.0", 32 / node_s, node_s,
                100.0 * (node_s / ours_s - 1.0));
  } else {
    std::printf("  onnxruntime-node: not run (artefacts missing from %s: run scripts/setup.sh)\n",
                deps.c_str());
  }
  std::printf("memory: resident %zu MiB before load, %zu MiB loaded, %zu MiB after idle unload (%s)\n",
              before, loaded, after, released ? "released" : "not released");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return sink == 0;
}
