// Applying due paths: new files and their folders, renames by inode, touched and rewritten files,
// deletions only for what is gone, and a deleted root.
#include <sys/stat.h>

#include "live_support.hpp"

namespace live_test {
namespace {

using tavo_core::model::Hash;
using tavo_core::model::ItemState;

class ApplyTest : public LiveFixture {
 protected:
  std::expected<LiveReport, tavo_core::store::StoreError> apply(LiveIndexer& live,
                                                                std::vector<fs::path> paths) {
    std::vector<std::string> p;
    for (auto& x : paths) p.push_back(x.native());
    return live.apply_and_forget(std::move(p));
  }
  // Gives the file's item its stored hash, as level 1 would.
  void extracted(const fs::path& f) {
    auto item = item_at(f);
    ASSERT_TRUE(item);
    auto h = tavo_core::index::live::hash_file(f);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(store->set_content_hash(item->id, *h).has_value());
  }
};

TEST_F(ApplyTest, NewFileDeepDownCreatesItsFolders) {
  auto live = make_live();
  const fs::path f = root / "a" / "b" / "c" / "note.txt";
  write_file(f, "hello");
  auto r = apply(*live, {f});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->created, 4u);
  for (const fs::path& d : {root / "a", root / "a" / "b", root / "a" / "b" / "c"}) {
    auto item = item_at(d);
    ASSERT_TRUE(item) << d;
    EXPECT_EQ(item->kind, "folder");
    EXPECT_EQ(item->state, ItemState::Unsupported);
  }
  EXPECT_FALSE(item_at(root));  // the root never gets an item
  auto jobs = claim_l1();
  ASSERT_EQ(jobs.size(), 1u);  // only the file goes to level 1
  EXPECT_EQ(jobs[0], item_at(f)->id);
}

TEST_F(ApplyTest, RenameWithinTheRootKeepsTheItem) {
  auto live = make_live();
  const fs::path from = root / "x" / "report.txt";
  const fs::path to = root / "y" / "report-final.txt";
  write_file(from, "content that moves");
  ASSERT_TRUE(apply(*live, {from}).has_value());
  extracted(from);
  const auto id = item_at(from)->id;
  claim_l1();

  fs::create_directories(to.parent_path());
  fs::rename(from, to);
  auto r = apply(*live, {from, to});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->renamed, 1u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->created, 1u);  // folder y
  ASSERT_TRUE(item_at(to));
  EXPECT_EQ(item_at(to)->id, id);
  EXPECT_EQ(item_at(to)->title, "report-final.txt");
  EXPECT_FALSE(item_at(from));
  EXPECT_TRUE(claim_l1().empty());  // no new level-1 job
}

TEST_F(ApplyTest, HardLinkBesideTheFileIsANewItem) {
  auto live = make_live();
  const fs::path f = root / "a.txt";
  write_file(f, "linked");
  ASSERT_TRUE(apply(*live, {f}).has_value());
  fs::create_hard_link(f, root / "b.txt");
  auto r = apply(*live, {root / "b.txt"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->renamed, 0u);
  EXPECT_EQ(r->created, 1u);
  EXPECT_TRUE(item_at(f));
}

TEST_F(ApplyTest, TouchAndRewriteCases) {
  auto live = make_live();
  const fs::path f = root / "doc.txt";
  write_file(f, "abc");
  set_mtime(f, 1'600'000'000);
  ASSERT_TRUE(apply(*live, {f}).has_value());
  claim_l1();

  // Touch without a stored hash: counts as changed content.
  set_mtime(f, 1'600'000'100);
  auto r = apply(*live, {f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->requeued, 1u);
  EXPECT_EQ(claim_l1().size(), 1u);

  // Touch with a stored hash and the same bytes: metadata only, not extracted again.
  extracted(f);
  set_mtime(f, 1'600'000'200);
  r = apply(*live, {f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->requeued, 0u);
  EXPECT_TRUE(claim_l1().empty());
  EXPECT_EQ(item_at(f)->modified_at, 1'600'000'200);

  // Same size and time, other bytes: the live event makes it verify, and it is queued again.
  write_file(f, "xyz");
  set_mtime(f, 1'600'000'200);
  r = apply(*live, {f});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->requeued, 1u);
  EXPECT_EQ(claim_l1().size(), 1u);
  auto h = tavo_core::index::live::hash_file(f);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(item_at(f)->content_hash, *h);

  // The same with no event (a comparison, verify off) is left alone.
  tavo_core::index::live::LiveReport rep;
  auto st = tavo_platform::status_nofollow(f);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(live->apply_file(tavo_platform::file_meta(f, *st), false, rep).has_value());
  EXPECT_EQ(rep, LiveReport{});
}

TEST_F(ApplyTest, OnlyWhatTheFileSystemSaysIsGoneIsDeleted) {
  auto live = make_live();
  const fs::path keep = root / "loop" / "kept.txt";
  const fs::path gone = root / "dir" / "gone.txt";
  write_file(keep, "k");
  write_file(gone, "g");
  ASSERT_TRUE(apply(*live, {keep, gone}).has_value());
  ASSERT_TRUE(store
                  ->add_tags(item_at(keep)->id,
                             std::vector<std::pair<std::string, std::string>>{{"work", "topic"}}, "user")
                  .has_value());

  // "loop" becomes a link to itself: examining loop/kept.txt fails with ELOOP, which says
  // nothing about the file. "dir" becomes a plain file: dir/gone.txt fails with ENOTDIR.
  fs::remove_all(root / "loop");
  fs::create_symlink(root / "loop", root / "loop");
  fs::remove_all(root / "dir");
  write_file(root / "dir", "now a file");
  auto r = apply(*live, {keep, gone});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 1u);
  ASSERT_TRUE(item_at(keep));
  EXPECT_FALSE(item_at(gone));
  auto tags = store->tags_for(item_at(keep)->id);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->size(), 1u);
  EXPECT_TRUE(live->hints().empty());
}

TEST_F(ApplyTest, DeletedFolderAndSymlinkLoseTheirItems) {
  auto live = make_live();
  write_file(root / "d" / "a.txt", "a");
  write_file(root / "d" / "e" / "b.txt", "b");
  write_file(root / "s.txt", "s");
  ASSERT_TRUE(apply(*live, {root / "d" / "a.txt", root / "d" / "e" / "b.txt", root / "s.txt"}).has_value());
  EXPECT_EQ(item_count(), 5u);
  fs::remove_all(root / "d");
  fs::remove(root / "s.txt");
  fs::create_symlink(root, root / "s.txt");
  auto r = apply(*live, {root / "d", root / "s.txt"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deleted, 5u);
  EXPECT_EQ(item_count(), 0u);
}

TEST_F(ApplyTest, DeletedRootGoesOfflineAndKeepsItsItems) {
  auto live = make_live();
  write_file(root / "a.txt", "a");
  ASSERT_TRUE(apply(*live, {root / "a.txt"}).has_value());
  fs::remove_all(root);
  auto r = apply(*live, {root / "a.txt", root});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->offline);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(item_count(), 1u);
  auto off = store->is_offline(source);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(*off);
}

TEST_F(ApplyTest, ChangeInsideAPackageAppliesToThePackage) {
  auto live = make_live();
  const fs::path pkg = root / "Deck.key";
  write_file(pkg / "Data" / "img.png", "png");
  auto r = apply(*live, {pkg / "Data" / "img.png"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->created, 1u);
  auto item = item_at(pkg);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->extra.value("name_only", false), true);
  EXPECT_FALSE(item_at(pkg / "Data" / "img.png"));
  EXPECT_TRUE(claim_l1().empty());
}

TEST_F(ApplyTest, FolderMovedWithinTheRoot) {
  auto live = make_live();
  write_file(root / "old" / "a.txt", "aaa");
  write_file(root / "old" / "b.txt", "bbbb");
  ASSERT_TRUE(live->full_reconcile().has_value());
  const auto id_a = item_at(root / "old" / "a.txt")->id;
  fs::rename(root / "old", root / "new");
  auto r = apply(*live, {root / "old", root / "new"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->renamed, 2u);
  EXPECT_EQ(r->created, 1u);  // the new folder's item
  EXPECT_EQ(r->deleted, 1u);  // the old folder's item
  EXPECT_EQ(item_at(root / "new" / "a.txt")->id, id_a);
  EXPECT_EQ(item_count(), 3u);
}

}  // namespace
}  // namespace live_test
