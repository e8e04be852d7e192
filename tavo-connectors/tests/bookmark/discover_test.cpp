#include "tavo_connectors/bookmark/discover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavo_test/temp_dir.hpp"
#include "tests/bookmark/fixtures.hpp"

namespace bm = tavo_connectors::bookmark;
namespace fs = std::filesystem;
using bm::Browser;

namespace {

TEST(Discover, EmptyLibrary) {
  tavo_test::TempDir dir;
  EXPECT_TRUE(bm::discover(dir.path()).empty());
  EXPECT_TRUE(bm::discover(dir.path() / "missing").empty());
}

TEST(Discover, ProfilesOrderAndSafari) {
  tavo_test::TempDir dir;
  const fs::path base = dir.path();
  using bookmark_test::write_file;
  write_file(base / "google-chrome/Profile 1/Bookmarks", "{}");
  write_file(base / "google-chrome/Default/AccountBookmarks", "{}");
  write_file(base / "google-chrome/Default/Bookmarks", "{}");
  write_file(base / "google-chrome/Empty/Preferences", "{}");
  write_file(base / "google-chrome/Local State", "{}");          // a plain file: nothing inside
  fs::create_directories(base / "google-chrome/Dir/Bookmarks");  // a folder named like the file
  write_file(base / "elsewhere/Bookmarks", "{}");
  fs::create_directories(base / "google-chrome/Linked");
  fs::create_symlink(base / "elsewhere/Bookmarks", base / "google-chrome/Linked/Bookmarks");
  fs::create_symlink(base / "nowhere", base / "google-chrome/Linked/AccountBookmarks");
  write_file(base / "microsoft-edge/A/Bookmarks", "{}");  // sorts before Chrome's labels
  write_file(base / "Safari/Bookmarks.plist", "x");

  std::vector<bm::BookmarkFile> want = {
      {"Default", base / "google-chrome/Default/Bookmarks", Browser::Chrome},
      {"Default（账号）", base / "google-chrome/Default/AccountBookmarks", Browser::Chrome},
      {"Linked", base / "google-chrome/Linked/Bookmarks", Browser::Chrome},
      {"Profile 1", base / "google-chrome/Profile 1/Bookmarks", Browser::Chrome},
      {"A", base / "microsoft-edge/A/Bookmarks", Browser::Edge},
      {"Safari", base / "Safari/Bookmarks.plist", Browser::Safari},
  };
  EXPECT_EQ(bm::discover(base), want);
}

TEST(Discover, SafariPathIsExaminedNotFollowed) {
  tavo_test::TempDir dir;
  const fs::path safari = dir.path() / "Safari/Bookmarks.plist";
  fs::create_directories(safari.parent_path());
  fs::create_symlink(dir.path() / "gone", safari);  // dangling: still listed
  ASSERT_EQ(bm::discover(dir.path()).size(), 1u);
  fs::remove(safari);
  ASSERT_EQ(::mkfifo(safari.c_str(), 0600), 0);  // not a regular file: listed, refused when read
  ASSERT_EQ(bm::discover(dir.path()).size(), 1u);
  fs::remove(safari);
  EXPECT_TRUE(bm::discover(dir.path()).empty());
  if (::geteuid() != 0) {
    bookmark_test::write_file(safari, "x");
    fs::permissions(safari.parent_path(), fs::perms::none);
    EXPECT_EQ(bm::discover(dir.path()).size(), 1u);  // access denied: listed
  }
}

TEST(Discover, LibraryFolderFollowsXdg) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(bm::library_folder(), fs::path("/x/config"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(bm::library_folder(), fs::path(std::getenv("HOME")) / ".config");
  if (old_xdg) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
