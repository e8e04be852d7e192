/*
 * Measures how many bytes per second squash and cjk_bigrams process on short titles and on chunks
 * of about 1 KB in Chinese, Latin and mixed text. The inputs are built once at start-up, and each
 * registered case passes one function and one input to the same timing loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "tavo_core/store/textnorm.hpp"

namespace {

using tavo_core::store::textnorm::cjk_bigrams;
using tavo_core::store::textnorm::squash;

// Appends whole copies, so no UTF-8 character is cut and the result may exceed the target: 45
// bytes repeated to 1024 gives 1035. An empty s would loop forever.
std::string repeat(const std::string& s, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  return out;
}

const std::string kFileName = "Annual_Report-2024 (final) v2.PDF";
const std::string kMixedTitle = "2024年第三季度 Sales 会议纪要（终版）.docx";
const std::string kChineseChunk = repeat("本合同自双方签字盖章之日起生效，有效期为三年。", 1024);
const std::string kLatinChunk = repeat("The quick brown fox jumps over the lazy dog. ", 1024);
const std::string kMixedChunk = repeat("项目 Alpha 的预算为 1,200 万元；Owner: 张三. ", 1024);

void run(benchmark::State& state, std::string (*fn)(std::string_view), const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(input));
  // Counts input bytes, not output bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK_CAPTURE(run, squash_file_name, squash, kFileName);
BENCHMARK_CAPTURE(run, squash_mixed_title, squash, kMixedTitle);
BENCHMARK_CAPTURE(run, squash_chinese_1k, squash, kChineseChunk);
BENCHMARK_CAPTURE(run, squash_latin_1k, squash, kLatinChunk);
BENCHMARK_CAPTURE(run, bigrams_mixed_title, cjk_bigrams, kMixedTitle);
BENCHMARK_CAPTURE(run, bigrams_chinese_1k, cjk_bigrams, kChineseChunk);
BENCHMARK_CAPTURE(run, bigrams_latin_1k, cjk_bigrams, kLatinChunk);
BENCHMARK_CAPTURE(run, bigrams_mixed_1k, cjk_bigrams, kMixedChunk);

}  // namespace

BENCHMARK_MAIN();
