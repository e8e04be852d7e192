// The semantic budget: how many chunks of an item, counted from its first, are embedded. Zero
// means the item is found by name and full text only and skips embedding. Kinds common in
// software projects (plain text, tables, code, ...) are not embedded inside a git working tree,
// where they are mostly generated or vendored material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavo_core::index::budget {

// By exact kind word: md/pdf/docx/pptx 64; txt/html/mail/bookmark 64 (0 in a repository);
// csv/xlsx 4 (0); code 8 (0); anything else 0. Bookmarks are never "in a repository".
std::uint32_t semantic_budget(std::string_view kind, bool in_repo);

// Whether files lie inside a git working tree (some ancestor folder holds an entry ".git", a
// folder or a file, links followed). Answers per folder are cached for the life of the cache and
// never expire, so one pipeline checks each folder on disk at most once. The lock guards only
// the map, never the disk checks: two threads may both check and record the same answer.
class RepoCache {
 public:
  // Walks up from the file's parent folder to the first cached folder or one holding ".git" (or
  // the root), then records the answer for every folder visited. False for a path without parent.
  bool in_repo(const std::filesystem::path& file);

  // The cached answer for a folder, if any (for tests and diagnostics).
  std::optional<bool> cached(const std::filesystem::path& dir) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> dirs_;  // native folder path → inside a working tree
};

}  // namespace tavo_core::index::budget
