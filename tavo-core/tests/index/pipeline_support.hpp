// Shared pieces of the pipeline tests: a store with a manual clock over a fresh folder, files
// turned into queued level-0 items, and an extractor whose calls a test can count and steer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

#include "../store/store_test_support.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_platform/file_meta.hpp"

namespace tavo_core::index::pipeline {
inline void PrintTo(StepOutcome o, std::ostream* os) {
  *os << outcome_name(o);
}
}  // namespace tavo_core::index::pipeline

namespace pipeline_test {

namespace fs = std::filesystem;
using namespace tavo_core;
using index::pipeline::Pipeline;
using index::pipeline::StepOutcome;
using store::sqlite::SqliteStore;
using store_test::unwrap;

// Counts its calls; runs `before` (if set) and then `body` (default: the real extractor).
class SteeredExtractor final : public extract::Extractor {
 public:
  using Fn = std::function<extract::ExtractResult(const fs::path&, const extract::ExtractLimits&)>;
  extract::ExtractResult extract(const fs::path& p, const extract::ExtractLimits& l) const override {
    ++calls;
    if (body) return body(p, l);
    return extract::DefaultExtractor().extract(p, l);
  }
  mutable std::atomic<int> calls{0};
  Fn body;
};

inline std::string lorem(std::size_t words, std::string_view seed = "alpha") {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) out += fmt::format("{}{} ", seed, i % 97);
  return out;
}

class PipelineTest : public ::testing::Test {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;

  PipelineTest()
      : clock(std::make_shared<clock::ManualClock>(kStart)),
        store(unwrap(SqliteStore::open_with_clock(tmp.path() / "data" / "tavo.db", clock))),
        root(tmp.path() / "root"),
        source(unwrap(store.ensure_source("fs", (tmp.path() / "root").string()))),
        extractor(std::make_shared<SteeredExtractor>()) {
    fs::create_directories(root);
  }

  Pipeline<SqliteStore> pipeline() {
    Pipeline<SqliteStore> p(store, clock);
    p.extractor = extractor;
    return p;
  }

  fs::path write(const fs::path& rel, std::string_view bytes) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The level-0 row of an existing path, without a job.
  std::int64_t upsert(const fs::path& p) {
    auto st = tavo_platform::status_nofollow(p);
    EXPECT_TRUE(st.has_value()) << p;
    const auto meta = model::ItemMeta::from_file(tavo_platform::file_meta(p, *st));
    return unwrap(store.upsert_items(source, std::span(&meta, 1))).front();
  }

  // A level-0 item for the file with a level-1 job.
  std::int64_t add(const fs::path& rel, std::string_view bytes) {
    const std::int64_t id = upsert(write(rel, bytes));
    store_test::ok(store.enqueue(id, 1, 10.0));
    return id;
  }

  model::Item item(std::int64_t id) {
    auto it = unwrap(store.get(id));
    EXPECT_TRUE(it.has_value()) << id;
    return it.value_or(model::Item{});
  }

  // (state, attempts, not_before) of the item's job of `level`; state "none" when there is none.
  struct JobRow {
    std::string state = "none";
    std::int64_t attempts = 0;
    std::int64_t not_before = 0;
  };
  JobRow job(std::int64_t item_id, int level) {
    return unwrap(store.read([&](store::sqlite::Connection& c) -> std::expected<JobRow, store::StoreError> {
      auto st = c.prepare(
          "SELECT state, attempts, coalesce(not_before, 0) FROM index_queue WHERE item_id = ?1 AND "
          "target_level = ?2");
      if (!st) return std::unexpected(st.error());
      st->bind(1, item_id);
      st->bind(2, static_cast<std::int64_t>(level));
      JobRow row;
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (*has) row = {st->text(0), st->int64(1), st->int64(2)};
      return row;
    }));
  }

  std::int64_t count(const std::string& sql) { return store_test::writer_value<std::int64_t>(store, sql); }

  tavo_test::TempDir tmp;
  std::shared_ptr<clock::ManualClock> clock;
  SqliteStore store;
  fs::path root;
  std::int64_t source;
  std::shared_ptr<SteeredExtractor> extractor;
};

}  // namespace pipeline_test
