#include "tavo_platform/rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_platform::rules::ExcludeRules;
using tavo_platform::rules::platform_default;

const ExcludeRules& home_rules() {
  static const ExcludeRules rules = platform_default("/Users/u");
  return rules;
}

struct Case {
  const char* path;
  bool excluded;
};

TEST(ExcludeRules, DefaultsForHome) {
  const ExcludeRules& r = home_rules();
  const std::vector<fs::path> expected{"/Users/u/Library",
                                       "/Users/u/miniforge3",
                                       "/Users/u/miniconda3",
                                       "/Users/u/anaconda3",
                                       "/Users/u/mambaforge",
                                       "/Users/u/go/pkg",
                                       "/System",
                                       "/Library",
                                       "/usr",
                                       "/bin",
                                       "/sbin"};
  EXPECT_EQ(r.excluded_paths, expected);
  EXPECT_EQ(r.hidden_top_dirs, std::vector<fs::path>{"/Users/u"});
  EXPECT_EQ(r.cloud_dirs, (std::vector<fs::path>{"/Users/u/Library/CloudStorage",
                                                 "/Users/u/Library/Mobile Documents/com~apple~CloudDocs"}));
  EXPECT_TRUE(r.allowed_roots.empty());
  EXPECT_TRUE(r.project_rules);
  EXPECT_EQ(r.dir_names.size(), 36u);
  EXPECT_EQ(r.secret_exts.size(), 7u);
  EXPECT_EQ(r.package_exts.size(), 8u);
}

// Folder cases that need no marker files.
TEST(ExcludeRules, ExcludedDirTable) {
  const Case cases[] = {
      {"/r/.git", true},
      {"/r/a/node_modules", true},
      {"/r/target", true},
      {"/r/Target", false},  // folder names are case-sensitive
      {"/r/.Spotlight-V100", true},
      {"/r/Foo.APP", true},  // bundle extensions are lower-cased
      {"/r/Photos Library.photoslibrary", true},
      {"/r/Report.pages", false},  // a document package is not excluded, only opaque
      {"/r/app/.claude/worktrees", true},
      {"/r/app/worktrees", false},
      {"/r/.claude", false},
      {"/Users/u/.config", true},  // dot-named directly inside home
      {"/Users/u/Documents/.config", false},
      {"/Users/u/Library", true},
      {"/Users/u/Library/Preferences", true},
      {"/Users/u/go/pkg/mod", true},
      {"/Users/u/go/src", false},
      {"/Users/u/Libraryx", false},  // prefixes compare by components
      {"/usr/local/share", true},
      {"/Users/u/Documents", false},
      {"/Users/u//Library/", true},  // repeated and trailing separators make no difference
      {"/Users/u/./.ssh", true},
      {"/r/\xff.git", false},  // names that are not UTF-8 match no name rule
      {"/usr/\xff", true},     // ... but still a path prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(home_rules().is_excluded_dir(c.path), c.excluded) << c.path;
  }
}

TEST(ExcludeRules, ExcludedFileTable) {
  const Case cases[] = {
      {"/r/.env", true},
      {"/r/.ENV", true},
      {"/r/.env.local", true},
      {"/r/.env.example", false},
      {"/r/.env.defaults", false},
      {"/r/id_rsa", true},
      {"/r/id_rsa.pub", false},
      {"/r/.pem", true},  // "." + a secret extension
      {"/r/server.pem", true},
      {"/r/README.KEY", true},
      {"/r/Credentials", true},
      {"/r/app.min.js", true},
      {"/r/style.css.map", true},
      {"/r/Thumbs.db", true},
      {"/r/.DS_Store", true},
      {"/r/._photo.jpg", true},
      {"/r/Icon\r", true},
      {"/r/Icon", false},
      {"/r/x.js", false},
      {"/r/notes.md", false},
      {"/r/node_modules", false},  // folder names are not file rules
      {"/Users/u/.zshrc", true},
      {"/Users/u/Documents/.zshrc", false},
      {"/Users/u/Library/Preferences/x.plist", true},
      {"/r/\xff.pem", false},
      {"/bin/\xff", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(home_rules().is_excluded_file(c.path), c.excluded) << c.path;
  }
}

TEST(ExcludeRules, EntriesAndAncestors) {
  const ExcludeRules& r = home_rules();
  // The root is never an entry of its own tree, whatever the type.
  EXPECT_TRUE(r.excludes_entry("/r", "/r", true));
  EXPECT_TRUE(r.excludes_entry("/r", "/r/", false));
  // Outside the root counts as excluded.
  EXPECT_TRUE(r.excludes_entry("/r", "/s/a.txt", false));
  EXPECT_TRUE(r.has_excluded_ancestor("/r/a", "/r/ab/x"));
  // Excluded ancestors between the root and the path; neither end is tested.
  EXPECT_TRUE(r.excludes_entry("/r", "/r/node_modules/pkg/index.js", false));
  EXPECT_FALSE(r.has_excluded_ancestor("/r/node_modules", "/r/node_modules/pkg/index.js"));
  EXPECT_FALSE(r.excludes_entry("/r/node_modules", "/r/node_modules/pkg", true));
  EXPECT_FALSE(r.has_excluded_ancestor("/r", "/r/.git"));
  EXPECT_TRUE(r.excludes_entry("/r", "/r/.git", true));
  EXPECT_FALSE(r.excludes_entry("/r", "/r/.git", false));  // the caller picks the rules by type
  // Document packages are opaque, not excluded themselves.
  EXPECT_TRUE(r.has_excluded_ancestor("/r", "/r/Report.pages/Data/x"));
  EXPECT_FALSE(r.has_excluded_ancestor("/r", "/r/Report.pages"));
  EXPECT_FALSE(r.excludes_entry("/r", "/r/Report.pages", true));
  // is_excluded_under: the file rules or an excluded ancestor.
  EXPECT_TRUE(r.is_excluded_under("/r", "/r/a/.env"));
  EXPECT_TRUE(r.is_excluded_under("/r", "/r/.venv/lib/x.py"));
  EXPECT_FALSE(r.is_excluded_under("/r", "/r/a/b/c.txt"));
}

TEST(ExcludeRules, PackageOf) {
  using tavo_platform::rules::package_of;
  EXPECT_EQ(package_of("/r", "/r/Report.pages/Data/x"), fs::path("/r/Report.pages"));
  EXPECT_EQ(package_of("/r", "/r/a/Deck.key/b.numbers/x"), fs::path("/r/a/Deck.key"));
  EXPECT_EQ(package_of("/r", "/r/Report.pages"), std::nullopt);  // the path itself is not reported
  EXPECT_EQ(package_of("/r", "/r/a/b/c"), std::nullopt);
  EXPECT_EQ(package_of("/r", "/s/Report.pages/x"), std::nullopt);
  EXPECT_EQ(package_of("/r/Report.pages", "/r/Report.pages/Data/x"), std::nullopt);
}

TEST(ExcludeRules, CloudRootsAreReleased) {
  using tavo_platform::rules::allow_cloud_roots;
  const std::vector<fs::path> roots{"/Users/u/Library/CloudStorage/Drive", "/Users/u/Documents",
                                    "/Users/u/Library/CloudStorage/Drive/"};
  const ExcludeRules r = allow_cloud_roots(home_rules(), roots);
  EXPECT_EQ(r.allowed_roots, std::vector<fs::path>{"/Users/u/Library/CloudStorage/Drive"});
  EXPECT_FALSE(r.is_excluded_file("/Users/u/Library/CloudStorage/Drive/a.txt"));
  EXPECT_FALSE(r.is_excluded_dir("/Users/u/Library/CloudStorage/Drive/sub"));
  EXPECT_TRUE(r.is_excluded_file("/Users/u/Library/CloudStorage/Other/a.txt"));
  EXPECT_TRUE(r.is_excluded_dir("/Users/u/Library/CloudStorage"));
  EXPECT_TRUE(r.is_excluded_dir("/Users/u/Library/Preferences"));
  // Name rules still apply inside an allowed root.
  EXPECT_TRUE(r.is_excluded_dir("/Users/u/Library/CloudStorage/Drive/.git"));

  const ExcludeRules none = allow_cloud_roots(home_rules(), std::vector<fs::path>{"/Users/u/Work"});
  EXPECT_TRUE(none.allowed_roots.empty());
}

// Build folders are excluded only beside a project marker, which is looked up on disk.
TEST(ExcludeRules, BuildFoldersBesideMarkers) {
  tavo_test::TempDir tmp;
  const fs::path node = tmp / "web";
  const fs::path rust = tmp / "crate";
  const fs::path ios = tmp / "app";
  const fs::path plain = tmp / "plain";
  tavo_test::write_file(node / "package.json", 2);
  tavo_test::write_file(rust / "Cargo.toml", 2);
  tavo_test::write_file(tmp / "Podfile.real", 2);
  fs::create_directories(ios);
  fs::create_symlink(tmp / "Podfile.real", ios / "Podfile");
  fs::create_directories(plain);
  fs::create_symlink(tmp / "missing", plain / "package.json");  // dangling: not a marker

  ExcludeRules r = platform_default(tmp / "home");
  struct PathCase {
    fs::path path;
    bool excluded;
  };
  const PathCase cases[] = {
      {node / "dist", true},          {node / "dist-old", true}, {node / "dist_2", true},
      {node / "distribution", false}, {node / "out", true},      {node / "build", true},
      {node / "vendor", false},       {rust / "vendor", true},   {rust / "dist", false},
      {ios / "Pods", true},  // the marker is a link to an existing file
      {plain / "dist", false},        {plain / "build", false},
  };
  for (const PathCase& c : cases) EXPECT_EQ(r.is_excluded_dir(c.path), c.excluded) << c.path;

  r.project_rules = false;
  EXPECT_FALSE(r.is_excluded_dir(node / "dist"));
  EXPECT_FALSE(r.is_excluded_dir(rust / "vendor"));
  EXPECT_FALSE(r.is_excluded_dir(ios / "Pods"));
  EXPECT_FALSE(r.is_excluded_dir("/r/app/.claude/worktrees"));
}

}  // namespace

namespace {

// Where the path rules cannot reach into a folder, the name rules alone give the full answer;
// where they can, the walk must not skip them.
TEST(ExcludeRules, NameRulesSufficeWherePathRulesCannotReach) {
  const ExcludeRules& r = home_rules();
  const std::vector<std::string> folders = {"/Users/u/Documents", "/Users/u/Documents/a b", "/srv/data"};
  const std::vector<std::string> names = {
      "notes.txt", ".env",  "id_rsa",     "node_modules", "Library",
      "x.pem",     "build", ".hidden",    "X.PEM",        "go",
      "._notes",   "a.",    ".env.local", "\xff.pem",     "Photos.photoslibrary"};
  for (const auto& folder : folders) {
    ASSERT_FALSE(r.path_rules_inside(folder)) << folder;
    for (const auto& name : names) {
      const std::filesystem::path p = folder + "/" + name;
      EXPECT_EQ(r.is_excluded_dir_by_name(p), r.is_excluded_dir(p)) << p;
      EXPECT_EQ(r.is_excluded_file_by_name(p), r.is_excluded_file(p)) << p;
      EXPECT_EQ(r.is_excluded_file_name(name), r.is_excluded_file(p)) << p;
    }
  }
  // The home folder (hidden-top names, excluded folders inside), its parents, an excluded
  // folder's inside and a folder holding an excluded path further down all need the full test.
  // An allowed cloud root inside an excluded folder takes the full test too.
  for (const char* folder : {"/Users/u", "/Users", "/", "/Users/u/Library/Caches", "/Users/u/go", "/usr/lib",
                             "/Users/u/Library/CloudStorage/Box/Team"}) {
    EXPECT_TRUE(r.path_rules_inside(folder)) << folder;
  }
  EXPECT_NE(r.is_excluded_dir_by_name("/Users/u/Library"), r.is_excluded_dir("/Users/u/Library"));
}

}  // namespace
