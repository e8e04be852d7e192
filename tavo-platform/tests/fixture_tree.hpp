// A generated folder tree that exercises every exclusion an enumeration applies, with the exact
// set of records a correct enumeration yields: version-control and dependency folders, build
// folders beside (and away from) their project markers, document packages, symbolic links (to
// files, to folders, in a cycle, as a marker), a named pipe, secret files and their allowed
// variants, clutter files, names that are not valid UTF-8, and plain content at depth.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/stream.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_test {

enum class Node { File, Dir, Link, Fifo };

struct FixtureNode {
  std::string rel;
  Node node;
  bool listed;              // an enumeration reports it
  std::uint64_t size = 0;   // file bytes; for a link, unused
  std::string target = {};  // link target
};

// What an enumeration should report: path relative to the root → (kind, size).
using Listing = std::map<std::string, std::pair<tavo_platform::EntryKind, std::uint64_t>>;

// Every record an enumeration yields.
inline std::vector<tavo_platform::FileMeta> drain(tavo_platform::Stream<tavo_platform::FileMeta> s) {
  std::vector<tavo_platform::FileMeta> out;
  for (tavo_platform::FileMeta& m : s) out.push_back(std::move(m));
  return out;
}

// Records as a listing relative to `root`; a record outside the root or reported twice fails.
inline Listing listing(const std::vector<tavo_platform::FileMeta>& records,
                       const std::filesystem::path& root) {
  Listing got;
  for (const tavo_platform::FileMeta& m : records) {
    auto rel = tavo_platform::path::relative_to(m.path, root);
    EXPECT_TRUE(rel) << m.path;
    if (!rel) continue;
    EXPECT_TRUE(got.emplace(*rel, std::pair{m.kind, m.size}).second) << "twice: " << *rel;
  }
  return got;
}

inline const std::vector<FixtureNode>& fixture_nodes() {
  using N = Node;
  static const std::vector<FixtureNode> nodes = {
      // Plain content, dot files that no rule names, a .gitignore that must not be read.
      {"docs", N::Dir, true},
      {"docs/readme.md", N::File, true, 120},
      {"docs/.gitignore", N::File, true, 12},
      {"docs/ignored.log", N::File, true, 5},  // named in .gitignore, still listed
      {"docs/.profile-notes", N::File, true, 3},
      {"docs/\xe6\x8a\xa5\xe5\x91\x8a.txt", N::File, true, 9},
      {"docs/bad\xff"
       "name.txt",
       N::File, true, 4},
      {"docs/a/b/c/d/deep.txt", N::File, true, 1},
      {"docs/a", N::Dir, true},
      {"docs/a/b", N::Dir, true},
      {"docs/a/b/c", N::Dir, true},
      {"docs/a/b/c/d", N::Dir, true},
      {"empty", N::Dir, true},
      // Document packages: one record with the total size, nothing inside.
      {"docs/Report.pages", N::Dir, true},
      {"docs/Report.pages/Index.xml", N::File, false, 100},
      {"docs/Report.pages/Data/img.png", N::File, false, 200},
      {"docs/Report.pages/Data", N::Dir, false},
      {"docs/Deck.KEY", N::Dir, true},
      {"docs/Deck.KEY/slides.bin", N::File, false, 64},
      {"docs/Letter.key", N::File, false, 8},  // a plain file named .key is a secret
      // Secrets and their allowed variants.
      {"docs/.env", N::File, false, 1},
      {"docs/.ENV", N::File, false, 1},
      {"docs/.env.local", N::File, false, 1},
      {"docs/.env.example", N::File, true, 2},
      {"docs/.env.template", N::File, true, 2},
      {"docs/id_rsa", N::File, false, 1},
      {"docs/id_rsa.pub", N::File, true, 6},
      {"docs/server.pem", N::File, false, 1},
      {"docs/.pem", N::File, false, 1},
      {"docs/README.KEY", N::File, false, 1},
      {"docs/credentials", N::File, false, 1},
      {"docs/vault.kdbx", N::File, false, 1},
      // Clutter.
      {"docs/.DS_Store", N::File, false, 1},
      {"docs/Thumbs.db", N::File, false, 1},
      {"docs/desktop.ini", N::File, false, 1},
      {"docs/._readme.md", N::File, false, 1},
      {"docs/Icon\r", N::File, false, 1},
      {"docs/app.min.js", N::File, false, 1},
      {"docs/style.css.map", N::File, false, 1},
      {"docs/app.js", N::File, true, 7},
      // Links, a pipe: never reported, never followed.
      {"docs/link-to-file", N::Link, false, 0, "readme.md"},
      {"docs/link-to-dir", N::Link, false, 0, "../proj"},
      {"docs/a/loop", N::Link, false, 0, "../.."},
      {"docs/dangling", N::Link, false, 0, "nowhere"},
      {"docs/pipe", N::Fifo, false},
      // Version control and dependency folders anywhere.
      {".git", N::Dir, false},
      {".git/HEAD", N::File, false, 1},
      {"node_modules/left-pad/index.js", N::File, false, 1},
      {"node_modules", N::Dir, false},
      {"node_modules/left-pad", N::Dir, false},
      {"py", N::Dir, true},
      {"py/app.py", N::File, true, 11},
      {"py/__pycache__/app.cpython-311.pyc", N::File, false, 1},
      {"py/__pycache__", N::Dir, false},
      {"py/.venv/bin/python", N::File, false, 1},
      {"py/.venv", N::Dir, false},
      {"py/.venv/bin", N::Dir, false},
      {"Foo.APP/Contents/Info.plist", N::File, false, 1},
      {"Foo.APP", N::Dir, false},
      {"Foo.APP/Contents", N::Dir, false},
      // A JavaScript project: build folders beside package.json.
      {"proj", N::Dir, true},
      {"proj/package.json", N::File, true, 2},
      {"proj/src", N::Dir, true},
      {"proj/src/main.js", N::File, true, 30},
      {"proj/dist/bundle.js", N::File, false, 1},
      {"proj/dist", N::Dir, false},
      {"proj/dist-old/bundle.js", N::File, false, 1},
      {"proj/dist-old", N::Dir, false},
      {"proj/dist_2/bundle.js", N::File, false, 1},
      {"proj/dist_2", N::Dir, false},
      {"proj/build/out.js", N::File, false, 1},
      {"proj/build", N::Dir, false},
      {"proj/out/x.js", N::File, false, 1},
      {"proj/out", N::Dir, false},
      {"proj/distribution/notes.txt", N::File, true, 5},
      {"proj/distribution", N::Dir, true},
      {"proj/Target/t.txt", N::File, true, 5},  // folder names are case-sensitive
      {"proj/Target", N::Dir, true},
      // Build folders away from any marker are content.
      {"other", N::Dir, true},
      {"other/dist/a.js", N::File, true, 3},
      {"other/dist", N::Dir, true},
      {"other/build/b.txt", N::File, true, 3},
      {"other/build", N::Dir, true},
      // Rust, Go and CocoaPods markers (a marker that is a link counts).
      {"rust", N::Dir, true},
      {"rust/Cargo.toml", N::File, true, 4},
      {"rust/vendor/dep/lib.rs", N::File, false, 1},
      {"rust/vendor", N::Dir, false},
      {"rust/vendor/dep", N::Dir, false},
      {"rust/target/debug/app", N::File, false, 1},
      {"rust/target", N::Dir, false},
      {"rust/target/debug", N::Dir, false},
      {"ios", N::Dir, true},
      {"ios/Podfile.real", N::File, true, 4},
      {"ios/Podfile", N::Link, false, 0, "Podfile.real"},
      {"ios/Pods/Lib/x.m", N::File, false, 1},
      {"ios/Pods", N::Dir, false},
      {"ios/Pods/Lib", N::Dir, false},
      // Tool worktrees.
      {"app", N::Dir, true},
      {"app/.claude", N::Dir, true},
      {"app/.claude/settings.json", N::File, true, 2},
      {"app/.claude/worktrees/wt1/file.txt", N::File, false, 1},
      {"app/.claude/worktrees", N::Dir, false},
      {"app/.claude/worktrees/wt1", N::Dir, false},
      {"app/worktrees/keep.txt", N::File, true, 4},
      {"app/worktrees", N::Dir, true},
  };
  return nodes;
}

// Builds the tree under `root` and answers what an enumeration of `root` should list.
inline Listing make_fixture_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const FixtureNode& n : fixture_nodes()) {
    const fs::path p = root / n.rel;
    switch (n.node) {
      case Node::Dir:
        fs::create_directories(p);
        break;
      case Node::File:
        write_file(p, n.size);
        break;
      case Node::Link:
        fs::create_directories(p.parent_path());
        fs::create_symlink(n.target, p);
        break;
      case Node::Fifo:
        fs::create_directories(p.parent_path());
        ::mkfifo(p.c_str(), 0600);
        break;
    }
  }
  Listing want;
  for (const FixtureNode& n : fixture_nodes()) {
    if (!n.listed) continue;
    using tavo_platform::EntryKind;
    if (n.node == Node::File) {
      want[n.rel] = {EntryKind::File, n.size};
      continue;
    }
    // A listed folder is a package when it holds files of its own in the table.
    std::uint64_t total = 0;
    bool package = false;
    for (const FixtureNode& c : fixture_nodes()) {
      if (c.node == Node::File && c.rel.rfind(n.rel + "/", 0) == 0) total += c.size;
    }
    for (const char* ext : {".pages", ".KEY"}) {
      const std::string e(ext);
      package =
          package || (n.rel.size() > e.size() && n.rel.compare(n.rel.size() - e.size(), e.size(), e) == 0);
    }
    want[n.rel] =
        package ? std::pair{EntryKind::Package, total} : std::pair{EntryKind::Dir, std::uint64_t{0}};
  }
  return want;
}

}  // namespace tavo_test
