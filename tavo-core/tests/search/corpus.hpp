// A small indexed corpus for the search tests: files written under a temporary root, indexed
// straight through the store's API (items, content and chunks, vectors of the test embedder),
// and the sensitive-folder policy as the service builds it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/search/searcher.hpp"
#include "tavo_core/sensitive.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_core::search::testing {

// With deny set the folders get the Deny mode, otherwise Outline.
inline FolderPolicy policy(std::vector<std::string> folders, bool deny) {
  std::vector<std::filesystem::path> paths(folders.begin(), folders.end());
  return FolderPolicy::from(sensitive::Sensitive(
      std::move(paths), deny ? sensitive::SensitiveMode::Deny : sensitive::SensitiveMode::Outline));
}

// A content hash that depends only on the text, so equal texts are one content.
inline model::Hash hash_of(std::string_view text) {
  model::Hash h;
  // The whole text is fed in again for each of the 32 bytes, with the state carried on, and the
  // top eight bits become the output byte. Unsigned overflow wraps by definition, and the cast to
  // unsigned char keeps non-ASCII text from hashing differently where char is signed.
  std::uint64_t x = 1469598103934665603ull;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) {
    for (char c : text) x = (x ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    x = (x ^ i) * 1099511628211ull;
    h.bytes[i] = static_cast<std::uint8_t>(x >> 56);
  }
  return h;
}

// Describes one item and how far it is indexed. The chunks joined together are the file's text and
// the basis of its content hash, so two docs with equal joined text share one content. Without
// chunks the item stays at level 0 whatever level says.
struct Doc {
  std::string rel;                       // path under the root
  std::vector<std::string> chunks;       // none: a name-only item at level 0
  std::vector<model::Section> sections;  // stored as given
  std::int64_t mtime = 1'700'000'000;
  std::uint8_t level = 2;  // 0, 1 or 2 (vectors)
  bool write_file = true;
  std::optional<std::int64_t> ctime;
  std::optional<std::uint64_t> size;  // the stored size, when not the text's
  std::string file_text;              // written to disk when there are no chunks
};

// Owns the directory, store, embedder and clock that a search needs. Construct it, add docs, then
// ask for a searcher.
class Corpus {
 public:
  static constexpr std::int64_t kNow = 1'700'100'000;

  Corpus() : clock_(std::make_shared<clock::ManualClock>(kNow)) {
    // The indexed root and the database folder are siblings, so the database files never lie among
    // the files being searched.
    root = dir.path() / "root";
    std::filesystem::create_directories(root);
    auto opened = Store::open_with_clock(dir.path() / "db" / "tavo.db", clock_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    store = std::make_shared<Store>(std::move(*opened));
    source = *store->ensure_source("fs", root.native());
    embedder = tavo_models::Batched::fake(32);
    // The model is registered with its dimension before it is made the current one and before
    // add() stores vectors under its id.
    EXPECT_TRUE(store->register_model(embedder->id(), embedder->dim()));
    EXPECT_TRUE(store->set_current_model(embedder->id()));
  }

  std::filesystem::path path(const std::string& rel) const { return root / rel; }
  std::string uri(const std::string& rel) const { return model::file_uri(path(rel).native()); }

  // Takes one doc through the indexing steps up to its level and returns the item's id.
  std::int64_t add(const Doc& d) {
    const auto p = path(d.rel);
    std::string whole;
    for (const auto& c : d.chunks) whole += c;
    if (d.write_file) {
      std::filesystem::create_directories(p.parent_path());
      // d.mtime goes into the item only, while the file on disk keeps the time at which it was
      // written here.
      std::ofstream(p) << (d.chunks.empty() ? d.file_text : whole);
    }
    model::ItemMeta meta;
    meta.uri = model::file_uri(p.native());
    meta.title = p.filename().string();
    meta.kind = std::string(model::kind::kind_for_path(p.native()));
    // For a doc without chunks this is 0 even when file_text is written, unless size is given.
    meta.size = d.size.value_or(whole.size());
    meta.created_at = d.ctime;
    meta.modified_at = d.mtime;
    const std::vector<model::ItemMeta> metas = {meta};
    const auto id = store->upsert_items(source, metas)->front();
    if (d.chunks.empty() || d.level == 0) return id;
    const auto h = hash_of(whole);
    std::vector<model::ChunkText> texts;
    for (const auto& c : d.chunks) texts.push_back({c, 10});
    EXPECT_TRUE(store->put_content(h, "text/plain", d.sections, texts));
    EXPECT_TRUE(store->set_content_hash(id, h));
    // Levels move forward one step at a time, so a doc at level 2 goes from 0 to 1 here and from 1
    // to 2 once its vectors are stored.
    EXPECT_TRUE(store->advance_level(id, 0, 1));
    if (d.level < 2) return id;
    // The chunks are read back because the vectors are stored under the ids that the store gave
    // them. The views below point into this vector, so it must stay alive and unchanged until
    // embed has returned.
    auto chunks = *store->chunks_for(h);
    std::vector<std::string_view> views;
    for (const auto& c : chunks) views.push_back(c.text);
    auto vectors = *embedder->embed(views, tavo_models::EmbedKind::Passage);
    std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
    // Vector i is paired with chunk i, which relies on the embedder answering in input order.
    for (std::size_t i = 0; i < chunks.size(); ++i) rows.emplace_back(chunks[i].id, vectors[i]);
    EXPECT_TRUE(store->put_vectors(embedder->id(), rows));
    EXPECT_TRUE(store->advance_level(id, 1, 2));
    return id;
  }

  // The searcher shares the store, embedder and clock with the corpus, so docs added later are in
  // the same store and both sides see the same time.
  Searcher searcher(FolderPolicy p = {}) const {
    Searcher s;
    s.sensitive = std::move(p);
    s.store = store;
    s.clock = clock_;
    s.embedder = embedder;
    s.tz_offset = 0;
    return s;
  }

  // The first member is destroyed last, after the corpus has let go of the store. A searcher also
  // holds the store and should not outlive the corpus.
  tavo_test::TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<Store> store;
  std::int64_t source = 0;
  std::shared_ptr<tavo_models::Batched> embedder;

 private:
  std::shared_ptr<clock::ManualClock> clock_;
};

}  // namespace tavo_core::search::testing
