// Tree comparison: the first bulk load, an unchanged second pass, deletions, moves, new
// exclusions, folders the walk could not list, steps of a bounded size, and the store's bulk-load
// mode always being left.
#include <future>
#include <limits>
#include <thread>

#include "live_support.hpp"

namespace live_test {
namespace {

using tavo_core::index::live::DiffRun;
using tavo_core::index::live::NotFinished;
using tavo_core::index::live::RootState;

class DiffTest : public LiveFixture {
 protected:
  // A meta key the store holds while in bulk-load mode.
  bool in_bulk_mode() {
    auto v = store->get_meta("bulk_load");
    EXPECT_TRUE(v.has_value());
    return v && v->has_value();
  }
  void make_tree(int folders, int files_per_folder) {
    for (int d = 0; d < folders; ++d) {
      for (int f = 0; f < files_per_folder; ++f) {
        write_file(root / fmt::format("d{}", d) / fmt::format("f{}.txt", f), fmt::format("{}-{}", d, f));
      }
    }
  }
};

TEST_F(DiffTest, FirstComparisonIsABulkLoadAndTheSecondFindsNothing) {
  make_tree(3, 4);
  auto live = make_live();
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->created, 15u);
  EXPECT_EQ(r->subtree_rescans, 1u);
  EXPECT_EQ(r->full_rescans, 1u);
  EXPECT_FALSE(in_bulk_mode());
  EXPECT_TRUE(claim_l1().empty());  // the backlog pass queues level 1, not the comparison
  EXPECT_EQ(item_at(root / "d1")->state, tavo_core::model::ItemState::Unsupported);

  r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  LiveReport expected;
  expected.subtree_rescans = 1;
  expected.full_rescans = 1;
  EXPECT_EQ(*r, expected);
}

TEST_F(DiffTest, ChangesWhileNobodyWatched) {
  make_tree(2, 2);
  write_file(root / "secret" / "id_rsa", "key");  // excluded by the rules below from the start
  tavo_platform::rules::ExcludeRules rules;
  rules.dir_names.insert("node_modules");
  auto live = make_live(nullptr, rules);
  ASSERT_TRUE(live->full_reconcile().has_value());
  const auto moved_id = item_at(root / "d0" / "f0.txt")->id;

  fs::remove(root / "d1" / "f1.txt");                             // deleted
  fs::rename(root / "d0" / "f0.txt", root / "d1" / "moved.txt");  // moved
  fs::rename(root / "d0", root / "node_modules");                 // newly excluded folder
  write_file(root / "d1" / "new.txt", "a new file");              // created (a size no gone file had)
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->renamed, 1u);
  EXPECT_EQ(r->created, 1u);
  // d1/f1.txt gone; d0 and d0/f1.txt vanished (renamed to an excluded folder).
  EXPECT_EQ(r->deleted, 3u);
  EXPECT_EQ(item_at(root / "d1" / "moved.txt")->id, moved_id);
  EXPECT_FALSE(item_at(root / "node_modules"));
}

TEST_F(DiffTest, NewlyExcludedFileThatStillExistsIsDeleted) {
  write_file(root / "notes.txt", "n");
  write_file(root / "server.pem", "pem");
  {
    auto live = make_live();
    ASSERT_TRUE(live->full_reconcile().has_value());
  }
  ASSERT_TRUE(item_at(root / "server.pem"));
  tavo_platform::rules::ExcludeRules rules;
  rules.secret_exts.insert("pem");
  auto live = make_live(nullptr, rules);
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_FALSE(item_at(root / "server.pem"));
  EXPECT_TRUE(item_at(root / "notes.txt"));
}

TEST_F(DiffTest, AFileTheEnumeratorMissedIsKept) {
  make_tree(2, 2);
  ASSERT_TRUE(make_live()->full_reconcile().has_value());
  // An enumerator that leaves out d1's contents without saying so.
  class Missing final : public tavo_platform::Enumerator {
   public:
    tavo_platform::Stream<tavo_platform::FileMeta> enumerate(const fs::path& root) const override {
      return walk.enumerate(root).filter([](const auto& m) { return m.path.filename() != "f0.txt"; });
    }
    tavo_platform::walk::WalkEnumerator walk{tavo_platform::rules::ExcludeRules{}};
  };
  auto live = make_live(std::make_unique<Missing>());
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(item_count(), 6u);
}

TEST_F(DiffTest, AFolderThatCouldNotBeListedKeepsItsItemsAndIsRetried) {
  make_tree(2, 3);
  ASSERT_TRUE(make_live()->full_reconcile().has_value());
  fs::remove(root / "d1" / "f0.txt");  // really gone, but the walk cannot see into d1 this time
  write_file(root / "d1" / "late.txt", "late");
  auto live = make_live(std::make_unique<HidingEnumerator>(std::vector<fs::path>{root / "d1"}));
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  // d1/f0.txt is gone on disk, so it goes; the rest under d1 stays although it was not listed.
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_TRUE(item_at(root / "d1" / "f1.txt"));
  EXPECT_FALSE(item_at(root / "d1" / "late.txt"));
  ASSERT_EQ(live->unlisted().count((root / "d1").native()), 1u);

  // Retried once its wait is over (the stand-in still hides it from the root's listing, but the
  // folder's own comparison lists it).
  clock->advance(LiveIndexer::kUnlistedRetrySeconds - 1);
  ASSERT_TRUE(live->flush_due().has_value());
  EXPECT_FALSE(item_at(root / "d1" / "late.txt"));
  clock->advance(1);
  auto retry = live->flush_due();
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->subtree_rescans, 1u);
  EXPECT_TRUE(item_at(root / "d1" / "late.txt"));
}

TEST_F(DiffTest, StepsOfABoundedSize) {
  make_tree(10, 499);  // 10 folders + 4990 files = 5000 entries
  auto live = make_live();
  auto run = live->begin_full_diff();
  ASSERT_TRUE(run.has_value());
  for (int i = 0; i < 2; ++i) {
    auto step = live->diff_step(*run, 2000);
    ASSERT_TRUE(step.has_value());
    EXPECT_TRUE(std::holds_alternative<NotFinished>(*step));
  }
  EXPECT_EQ(run->visited(), 4000u);
  auto step = live->diff_step(*run, 2000);
  ASSERT_TRUE(step.has_value());
  ASSERT_TRUE(std::holds_alternative<LiveReport>(*step));
  EXPECT_EQ(std::get<LiveReport>(*step).created, 5000u);
  EXPECT_EQ(item_count(), 5000u);
  auto zero = live->diff_step(*run, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(std::holds_alternative<NotFinished>(*zero));
}

// What the store holds is read while the walk starts; entries walked before the read is done are
// compared once it is, and taken one at a time some of them are. Every change counts once.
TEST_F(DiffTest, ASecondComparisonInStepsOfOneFindsEveryChange) {
  make_tree(8, 25);
  auto live = make_live();
  ASSERT_TRUE(live->full_reconcile().has_value());
  for (int d = 0; d < 8; ++d) {
    const fs::path dir = root / fmt::format("d{}", d);
    const auto folder_time = fs::last_write_time(dir);
    for (int f = 0; f < 25; f += 2) {
      write_file(dir / fmt::format("f{}.txt", f), "a longer text than before");
    }
    write_file(dir / "new.txt", "a new file");  // a size no gone file had: not taken for a move
    if (d == 3) fs::remove(dir / "f1.txt");
    fs::last_write_time(dir, folder_time);  // the folders themselves count as unchanged
  }

  auto run = live->begin_full_diff();
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->bulk_load());
  std::optional<LiveReport> report;
  while (!report) {
    auto step = live->diff_step(*run, 1);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    if (auto* r = std::get_if<LiveReport>(&*step)) report = *r;
  }
  EXPECT_EQ(run->visited(), 8u + 8u * 25u + 8u - 1u);
  EXPECT_EQ(report->created, 8u);
  EXPECT_EQ(report->updated, 8u * 13u);
  EXPECT_EQ(report->deleted, 1u);
  EXPECT_EQ(item_count(), 8u + 8u * 25u + 8u - 1u);

  auto again = live->full_reconcile();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->created + again->updated + again->deleted + again->renamed, 0u);
}

// While another write holds the store, the bulk load's batches wait for the writer; once it is
// free they go in together, and none of their rows is lost.
TEST_F(DiffTest, BulkBatchesThatWaitForTheWriterAreAllWritten) {
  make_tree(16, 1000);  // 16 folders + 16000 files: four batches of 5000 and a rest
  auto live = make_live();
  auto run = live->begin_full_diff();
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->bulk_load());
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto held = store->write(
        [&](tavo_core::store::sqlite::Connection&) -> std::expected<void, tavo_core::store::StoreError> {
          holding.set_value();
          released.wait();
          return {};
        });
    EXPECT_TRUE(held.has_value());
  });
  holding.get_future().wait();
  auto step = live->diff_step(*run, 15000);  // three batches handed over, none written yet
  release.set_value();
  holder.join();
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(std::holds_alternative<NotFinished>(*step));
  step = live->diff_step(*run, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(step.has_value()) << step.error().message();
  ASSERT_TRUE(std::holds_alternative<LiveReport>(*step));
  EXPECT_EQ(std::get<LiveReport>(*step).created, 16016u);
  EXPECT_EQ(item_count(), 16016u);
  EXPECT_FALSE(in_bulk_mode());
}

TEST_F(DiffTest, BulkLoadModeIsLeftWhenARunIsDropped) {
  make_tree(2, 2);
  auto live = make_live();
  {
    auto run = live->begin_full_diff();
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->bulk_load());
    EXPECT_TRUE(in_bulk_mode());
    auto step = live->diff_step(*run, 1);
    ASSERT_TRUE(step.has_value());
  }  // dropped half way, as after a failed step
  EXPECT_FALSE(in_bulk_mode());
}

TEST_F(DiffTest, TwoRootsOnAnEmptyStoreDoNotShareTheBulkLoadMode) {
  const fs::path other = tmp.path() / "other";
  write_file(root / "a.txt", "a");
  write_file(other / "b.txt", "b");
  auto second = store->ensure_source("fs", other.native());
  ASSERT_TRUE(second.has_value());
  auto live_a = make_live();
  LiveIndexer live_b(
      *store, *second, other, {},
      std::make_unique<tavo_platform::walk::WalkEnumerator>(tavo_platform::rules::ExcludeRules{}), clock);
  auto run_a = live_a->begin_full_diff();
  auto run_b = live_b.begin_full_diff();
  ASSERT_TRUE(run_a.has_value());
  ASSERT_TRUE(run_b.has_value());
  // Root b finishes first: it must not end the mode that root a still writes under.
  for (;;) {
    auto s = live_b.diff_step(*run_b, 100);
    ASSERT_TRUE(s.has_value());
    if (std::holds_alternative<LiveReport>(*s)) break;
  }
  EXPECT_TRUE(in_bulk_mode());
  for (;;) {
    auto s = live_a->diff_step(*run_a, 100);
    ASSERT_TRUE(s.has_value());
    if (std::holds_alternative<LiveReport>(*s)) break;
  }
  EXPECT_FALSE(in_bulk_mode());
  EXPECT_EQ(item_count(), 1u);
}

TEST_F(DiffTest, UnmountedRootGoesOfflineAndKeepsEverything) {
  make_tree(1, 2);
  auto live = make_live();
  ASSERT_TRUE(live->full_reconcile().has_value());
  ASSERT_TRUE(store
                  ->add_tags(item_at(root / "d0" / "f0.txt")->id,
                             std::vector<std::pair<std::string, std::string>>{{"keep", "topic"}}, "user")
                  .has_value());
  // The root was recorded as a mount point of another file system; now it is a bare folder of
  // its parent's, as after an unmount.
  auto now = tavo_platform::mount::fs_identity(root);
  ASSERT_TRUE(now.has_value());
  tavo_platform::mount::FsIdentity recorded = *now;
  recorded.device += 1;
  recorded.mount_point = true;
  ASSERT_TRUE(store->set_meta(fmt::format("source.{}.fs_identity", source), recorded.to_text()).has_value());
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_EQ(live->root_state(), RootState::Unmounted);

  const tavo_platform::watch::Change ch = tavo_platform::watch::change::Deleted{root / "d0" / "f1.txt"};
  ASSERT_TRUE(live->push_batch(std::span(&ch, 1)));
  auto r = live->full_reconcile();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->offline);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(item_count(), 3u);
  auto pending = store->list_pending(source);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 1u);  // the hint is kept for when the file system is back
  auto tags = store->tags_for(item_at(root / "d0" / "f0.txt")->id);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->size(), 1u);

  // A path hint applied while unmounted deletes nothing either.
  clock->advance(2);
  ASSERT_TRUE(live->push_batch(std::span(&ch, 1)));
  clock->advance(2);
  auto f = live->flush_due();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->deleted, 0u);
  EXPECT_EQ(item_count(), 3u);
}

TEST_F(DiffTest, MountIdentityRoundTrip) {
  tavo_platform::mount::FsIdentity id{66305, 29, 0xEF53, true};
  EXPECT_EQ(tavo_platform::mount::FsIdentity::parse(id.to_text()), id);
  for (const char* bad : {"", "1:2:3", "1:2:3:2", "a:2:3:0", "1:2:3:0:", "-1:2:3:0"}) {
    EXPECT_FALSE(tavo_platform::mount::FsIdentity::parse(bad)) << bad;
  }
  auto here = tavo_platform::mount::fs_identity(root);
  ASSERT_TRUE(here.has_value());
  EXPECT_FALSE(here->mount_point);
  auto top = tavo_platform::mount::fs_identity("/");
  ASSERT_TRUE(top.has_value());
}

}  // namespace
}  // namespace live_test
