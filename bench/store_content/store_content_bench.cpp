// Write and search throughput of the item and content halves of the store:
//   * level-0 item upserts (batches of 5000), into an empty table and over existing rows;
//   * storing chunks (full-text rows and zstd blocks included);
//   * search_text latency (median, 95th percentile) over 100 000 chunks of mixed English and
//     Chinese text.
// The text is generated from a fixed seed: Zipf-distributed words from an English-like and a
// Chinese-like vocabulary, so frequent and rare terms both occur, as in real documents.
//
// Usage: store_content_bench [chunks] [items]   (defaults 100000 and 100000)
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavo_core/store/sqlite/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavo_core::model::ChunkText;
using tavo_core::model::Hash;
using tavo_core::model::ItemMeta;
using tavo_core::store::sqlite::SqliteStore;

// Fills scratch databases with generated items and chunks, timing the writes, then times searches
// over the chunks just written. main opens two stores, because the bulk-load figure needs a table
// that is still empty after the ordinary upserts have filled the first. One generator passes from
// bench_chunks to bench_search, so the queries use the vocabularies of the stored text, and the
// search step has to come after the chunks. The clocks run around store calls only, leaving text
// generation out of the figures.
constexpr std::size_t kChunksPerContent = 100;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One template serves results with and without a value: for void the return statement is discarded
// at compile time. After an error the process exits at once and the scratch folder stays.
template <typename T>
T must(std::expected<T, tavo_core::store::StoreError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Writes two bytes below 0x800 and three from there on, so c must lie between 0x80 and 0xFFFF.
// U+4E00 becomes E4 B8 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Keeps two vocabularies of 4000 words that share one cumulative table, so a position means the
// same frequency rank in both. All draws come from one engine, which makes the order of calls part
// of the result.
class TextGen {
 public:
  explicit TextGen(unsigned seed) : rng_(seed) {
    static const char* kSyllables[] = {"ba",  "ri", "con",  "tra", "ment", "pro", "ject", "sa",
                                       "les", "re", "port", "bud", "get",  "mee", "ting", "no",
                                       "te",  "de", "sign", "ver", "sion", "fi",  "nal",  "da",
                                       "ta",  "an", "al",   "y",   "sis",  "ex"};
    // The bounds are inclusive: 0 to 29 covers the 30 syllables, and 0 to 1499 gives characters
    // from U+4E00 to U+53DB. A change to the syllable list has to change the first range too.
    std::uniform_int_distribution<int> syl(0, 29), len(1, 3), cjk(0, 1499), clen(2, 3);
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (int k = len(rng_); k-- > 0;) w += kSyllables[syl(rng_)];
      english_.push_back(w);
    }
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (int k = clen(rng_); k-- > 0;) append_utf8(w, 0x4E00 + cjk(rng_));
      chinese_.push_back(w);
    }
    // The first pass finds the total weight, the second stores running shares of it. With the
    // exponent 1.07 the first word gets about 15 % of all draws.
    double sum = 0;
    for (int i = 1; i <= 4000; ++i) sum += 1.0 / std::pow(i, 1.07);
    double acc = 0;
    for (int i = 1; i <= 4000; ++i) cdf_.push_back(acc += 1.0 / std::pow(i, 1.07) / sum);
  }

  const std::string& english() { return english_[zipf()]; }
  const std::string& chinese() { return chinese_[zipf()]; }

  // About 300 bytes: alternating English and Chinese phrases with punctuation.
  std::string chunk() {
    // Adds whole phrases until 300 bytes are reached, so a chunk can run over by part of a phrase.
    // English words are separated by spaces and Chinese words are not, so the latter show no word
    // borders.
    std::string out;
    while (out.size() < 300) {
      if (coin_(rng_)) {
        for (int k = 0; k < 6; ++k) out += english() + " ";
        out += ". ";
      } else {
        for (int k = 0; k < 5; ++k) out += chinese();
        out += "，";
        for (int k = 0; k < 3; ++k) out += chinese();
        out += "。";
      }
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::size_t zipf() {
    const double u = uni_(rng_);
    // Rounding can leave the last cumulative value slightly below 1; a draw above it would give
    // index 4000, which the remainder turns into 0.
    return static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
           cdf_.size();
  }

  std::mt19937 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  std::bernoulli_distribution coin_{0.5};
  std::vector<std::string> english_, chinese_;
  std::vector<double> cdf_;
};

std::vector<ItemMeta> item_metas(std::size_t n) {
  std::vector<ItemMeta> metas(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& m = metas[i];
    // The running number makes each title unique, while the remainder repeats every 977 items.
    // Item 1000 is Report_23 with the ending -1000 and lies in folder2.
    m.title = fmt::format("Report_{}_会议纪要-{}.docx", i % 977, i);
    m.uri = fmt::format("file:///bench/folder{}/{}", i / 500, m.title);
    m.kind = "docx";
    m.size = 1000 + i;
    m.inode = i + 1;
    m.modified_at = 1700000000 + static_cast<std::int64_t>(i);
  }
  return metas;
}

// Measures three loads with the same items: into an empty table, over the rows just written, and
// into the second store as a bulk load.
void bench_items(const SqliteStore& store, const SqliteStore& bulk_store, std::size_t n) {
  const auto source = must(store.ensure_source("fs", "/bench"), "ensure_source");
  auto metas = item_metas(n);
  auto t = Clock::now();
  must(store.upsert_items(source, metas), "upsert fresh");
  const double fresh = seconds_since(t);
  // Gives each row a changed value, so the second pass has something to update.
  for (auto& m : metas) m.modified_at += 1;
  t = Clock::now();
  must(store.upsert_items(source, metas), "upsert existing");
  const double existing = seconds_since(t);
  // A first import into an empty table may defer the item indexes and file-name tables.
  const auto bulk_source = must(bulk_store.ensure_source("fs", "/bench"), "ensure_source");
  t = Clock::now();
  must(bulk_store.begin_bulk_load(), "begin_bulk_load");
  must(bulk_store.upsert_items(bulk_source, metas), "upsert bulk");
  // An interim reading of the same clock: `bulk` below contains this time, and their difference is
  // the cost of end_bulk_load.
  const double bulk_rows = seconds_since(t);
  must(bulk_store.end_bulk_load(), "end_bulk_load");
  const double bulk = seconds_since(t);
  fmt::print("upsert_items, {} items in batches of 5000:\n", n);
  fmt::print("  fresh rows     {:>10.0f} items/s  ({:.2f} s)\n", n / fresh, fresh);
  fmt::print("  existing rows  {:>10.0f} items/s  ({:.2f} s)\n", n / existing, existing);
  // The rate uses the whole time including the rebuild, so it compares fairly with the two rates
  // above.
  fmt::print(
      "  fresh rows in a bulk load  {:>10.0f} items/s  ({:.2f} s for the rows, {:.2f} s with the index "
      "rebuild)\n",
      n / bulk, bulk_rows, bulk);
}

void bench_chunks(const SqliteStore& store, TextGen& gen, std::size_t n) {
  std::size_t bytes = 0;
  double seconds = 0;
  // The inner loop advances `done`, so the last content may be short: 250 chunks give contents of
  // 100, 100 and 50.
  for (std::size_t done = 0, content = 0; done < n; ++content) {
    std::vector<ChunkText> chunks;
    for (std::size_t k = 0; k < kChunksPerContent && done < n; ++k, ++done) {
      chunks.push_back({gen.chunk(), 80});
      bytes += chunks.back().text.size();
    }
    Hash h;
    // Spreads the content number over the first eight bytes, lowest first, so each content has its
    // own hash: number 258 starts with 02 01.
    for (std::size_t b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(content >> (8 * b));
    const auto t = Clock::now();
    must(store.put_content(h, "text/plain", {}, chunks), "put_content");
    seconds += seconds_since(t);
  }
  const auto stored = must(store.read([](auto& c) {
    // The sum over no rows is NULL in SQL, and coalesce turns it into 0. Only the data column is
    // counted, not the full-text index or page overhead.
    return c.template query_value<std::int64_t>("SELECT coalesce(sum(length(data)), 0) FROM chunk_block");
  }),
                           "block size");
  fmt::print("put_content, {} chunks ({} per content, {:.1f} MB of text):\n", n, kChunksPerContent,
             bytes / 1e6);
  fmt::print("  {:>10.0f} chunks/s  ({:.2f} s, {:.1f} MB/s of text)\n", n / seconds, seconds,
             bytes / 1e6 / seconds);
  fmt::print("  blocks hold {:.1f} MB ({:.0f} % of the text)\n", stored / 1e6, 100.0 * stored / bytes);
}

struct Latencies {
  std::vector<double> ms;
  std::size_t hits = 0;
  // Sorts the samples in place and needs at least one. For 300 samples the median is index 150 and
  // p95 is index 285.
  void print(const std::string& label) {
    std::sort(ms.begin(), ms.end());
    fmt::print("  {:<28} median {:>8.3f} ms   p95 {:>8.3f} ms   max {:>8.3f} ms   {:>5.1f} hits/query\n",
               label, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(),
               static_cast<double>(hits) / ms.size());
  }
};

void bench_search(const SqliteStore& store, TextGen& gen) {
  struct Kind {
    std::string label;
    std::vector<std::string> queries;
  };
  std::vector<Kind> kinds = {{"English word", {}},
                             {"two English words", {}},
                             {"Chinese word", {}},
                             {"Chinese phrase (2 words)", {}},
                             {"English + Chinese", {}}};
  // Words are drawn by frequency, so common words can occur in several queries, as they do in the
  // text.
  for (int i = 0; i < 100; ++i) {
    kinds[0].queries.push_back(gen.english());
    kinds[1].queries.push_back(gen.english() + " " + gen.english());
    kinds[2].queries.push_back(gen.chinese());
    // Joined without a space, in the way chunk() writes Chinese words, so the query looks like
    // running text.
    kinds[3].queries.push_back(gen.chinese() + gen.chinese());
    kinds[4].queries.push_back(gen.english() + " " + gen.chinese());
  }
  // Runs each query once without timing it, so the figures describe warm caches and not the first
  // read from disk.
  for (const auto& k : kinds)
    for (const auto& q : k.queries) must(store.search_text(q, 50), "warm-up");
  Latencies all;
  fmt::print("search_text, limit 50, 3 rounds of 100 queries per kind:\n");
  for (const auto& k : kinds) {
    Latencies one;
    // Goes through the whole list before repeating it, so a query is not timed again right after
    // itself.
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : k.queries) {
        const auto t = Clock::now();
        const auto n = must(store.search_text(q, 50), "search_text").size();
        const double ms = seconds_since(t) * 1e3;
        one.ms.push_back(ms);
        one.hits += n;
        all.ms.push_back(ms);
        all.hits += n;
      }
    }
    one.print(k.label);
  }
  // Covers all 1500 samples, so its tail shows the slowest kinds of query.
  all.print("all queries");
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // keep migration and bulk-load log lines out of the figures
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t items = argc > 2 ? std::stoul(argv[2]) : 100000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tavo-store-content-bench-{}", ::getpid());
  // Clears what an earlier process with the same id may have left, since the upsert figures need
  // empty tables.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The enclosing block destroys both stores before the folder with their files is removed.
    auto store = must(SqliteStore::open(dir / "tavo.db"), "open");
    auto bulk_store = must(SqliteStore::open(dir / "bulk.db"), "open");
    TextGen gen(20240601);
    bench_items(store, bulk_store, items);
    bench_chunks(store, gen, chunks);
    bench_search(store, gen);
  }
  fs::remove_all(dir);
  return 0;
}
