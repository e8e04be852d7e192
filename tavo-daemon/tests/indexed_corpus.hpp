// A generated folder tree indexed into a fresh database through the indexing pipeline (level 0
// rows from the tree, level 1 by the real extractors, level 2 by the test embedder), for tests
// that start the real service on it.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/file_meta.hpp"

namespace tavo_daemon_test {

// Layout under `root`:
//   docs/report_NN.txt    generated prose; report_07 alone holds "zebrafish"
//   notes/plan.md         headings "Plan", "Alpha", "Beta"; about 20 KB, so several pages
//   private/diary.txt     "quokka" (the sensitive folder of the tests)
//   private/copy_a.txt, private/copy_b.txt   identical, larger than the pair in dup/
//   dup/one.txt, dup/two.txt                 identical
//   big/large.dat         200 KB
//   to_etc                a link to /etc
struct IndexedCorpus {
  std::filesystem::path root;
  std::filesystem::path db;
  std::string error;  // empty when everything was indexed

  static std::string words(std::size_t n, std::uint64_t seed) {
    static const char* vocab[] = {"river",   "stone",   "market", "winter", "garden", "signal",
                                  "copper",  "lantern", "meadow", "harbor", "violet", "engine",
                                  "orchard", "pillow",  "canyon", "fabric"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      out += vocab[(seed >> 33) % 16];
      out += (i % 13 == 12) ? ". " : " ";
    }
    return out;
  }

  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  static IndexedCorpus make(const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    IndexedCorpus c;
    fs::create_directories(base / "corpus");
    c.root = fs::canonical(base / "corpus");
    c.db = base / "db" / "tavo.db";
    for (int i = 0; i < 24; ++i) {
      std::string text = words(300, static_cast<std::uint64_t>(i) + 1);
      if (i == 7) text += " The zebrafish swims here.";
      write(c.root / fmt::format("docs/report_{:02}.txt", i), text);
    }
    write(c.root / "notes/plan.md", "# Plan\n\n" + words(1200, 99) + "\n\n## Alpha\n\n" + words(1200, 100) +
                                        "\n\n## Beta\n\n" + words(1200, 101) + "\n");
    write(c.root / "private/diary.txt", "A quokka visited. " + words(200, 5));
    const std::string copy = words(1100, 77), dup = words(900, 78);
    write(c.root / "private/copy_a.txt", copy);
    write(c.root / "private/copy_b.txt", copy);
    write(c.root / "dup/one.txt", dup);
    write(c.root / "dup/two.txt", dup);
    write(c.root / "big/large.dat", std::string(200 * 1024, 'L'));
    fs::create_directory_symlink("/etc", c.root / "to_etc");
    c.error = c.index();
    return c;
  }

  std::string index() const {
    namespace fs = std::filesystem;
    using tavo_core::store::sqlite::SqliteStore;
    auto store = SqliteStore::open(db);
    if (!store) return store.error().message();
    auto source = store->ensure_source("fs", root.native());
    if (!source) return source.error().message();
    std::vector<tavo_core::model::ItemMeta> metas;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_symlink()) continue;
      auto st = tavo_platform::status_nofollow(e.path());
      if (st) metas.push_back(tavo_core::model::ItemMeta::from_file(tavo_platform::file_meta(e.path(), *st)));
    }
    if (auto r = store->upsert_items(*source, metas); !r) return r.error().message();
    auto clock = tavo_core::clock::shared_system_clock();
    tavo_core::index::pipeline::Pipeline<SqliteStore> p(*store, clock);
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
};

}  // namespace tavo_daemon_test
