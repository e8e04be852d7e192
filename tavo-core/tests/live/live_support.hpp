// Shared pieces of the live-indexing tests: a store in a fresh folder, a root folder beside it, a
// manual clock, and a live indexer over the real walk (or a stand-in enumerator).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tavo_core/index/live.hpp"
#include "tavo_core/index/roots.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/mount.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/walk.hpp"
#include "tavo_test/temp_dir.hpp"

namespace live_test {

namespace fs = std::filesystem;
using tavo_core::clock::ManualClock;
using tavo_core::index::live::LiveIndexer;
using tavo_core::index::live::LiveReport;
using tavo_core::store::sqlite::SqliteStore;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets a file's modification time (whole seconds).
inline void set_mtime(const fs::path& p, std::int64_t secs) {
  fs::last_write_time(
      p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

// Wraps the walk; folders named in `hide` are left out of the listing (with everything below)
// and reported as unlisted, as the walk reports a folder it cannot read.
class HidingEnumerator final : public tavo_platform::Enumerator {
 public:
  explicit HidingEnumerator(std::vector<fs::path> hide) : hide_(std::move(hide)) {}
  tavo_platform::Stream<tavo_platform::FileMeta> enumerate(const fs::path& root) const override {
    return enumerate_noting(root, nullptr);
  }
  tavo_platform::Stream<tavo_platform::FileMeta> enumerate_noting(
      const fs::path& root, std::shared_ptr<tavo_platform::UnlistedFolders> unlisted) const override {
    // Only a listing from above the folder is refused; the folder's own listing works.
    std::vector<fs::path> hide;
    for (const auto& h : hide_) {
      if (tavo_platform::path::starts_with(h, root) && !tavo_platform::path::equal(h, root))
        hide.push_back(h);
    }
    if (unlisted) {
      for (const auto& h : hide) unlisted->add(h);
    }
    return walk_.enumerate(root).filter([hide](const tavo_platform::FileMeta& m) {
      for (const auto& h : hide) {
        if (tavo_platform::path::starts_with(m.path, h) && !tavo_platform::path::equal(m.path, h))
          return false;
      }
      return true;
    });
  }

 private:
  std::vector<fs::path> hide_;
  tavo_platform::walk::WalkEnumerator walk_{tavo_platform::rules::ExcludeRules{}};
};

class LiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "root";
    fs::create_directories(root);
    auto s = SqliteStore::open_with_clock(tmp.path() / "db" / "tavo.db", clock);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store.emplace(std::move(*s));
    auto id = store->ensure_source("fs", root.native());
    ASSERT_TRUE(id.has_value());
    source = *id;
  }

  std::unique_ptr<LiveIndexer> make_live(std::unique_ptr<tavo_platform::Enumerator> e = nullptr,
                                         tavo_platform::rules::ExcludeRules rules = {}) {
    if (!e) e = std::make_unique<tavo_platform::walk::WalkEnumerator>(rules);
    return std::make_unique<LiveIndexer>(*store, source, root, rules, std::move(e), clock);
  }

  std::optional<tavo_core::model::Item> item_at(const fs::path& p) {
    auto it = store->find_by_uri(source, tavo_core::model::file_uri(p.native()));
    EXPECT_TRUE(it.has_value());
    return it ? *it : std::nullopt;
  }

  std::size_t item_count() {
    auto rows = store->list_uris(source);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }

  // Pending level-1 jobs, claimed and completed (so taken off the queue) by this call.
  std::vector<std::int64_t> claim_l1() {
    auto jobs = store->claim(1, 1000);
    EXPECT_TRUE(jobs.has_value());
    std::vector<std::int64_t> ids;
    if (jobs) {
      for (const auto& j : *jobs) {
        ids.push_back(j.item_id);
        EXPECT_TRUE(store->complete(j.id).has_value());
      }
    }
    return ids;
  }

  tavo_test::TempDir tmp;
  fs::path root;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::optional<SqliteStore> store;
  std::int64_t source = 0;
};

}  // namespace live_test
