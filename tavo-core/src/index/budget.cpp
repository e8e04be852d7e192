/*
 * Gives a file kind a numeric budget, which for several kinds drops to 0 inside a git repository,
 * and finds out whether a file lies in one. The lookup climbs from the file's folder towards the
 * root until a folder is already known or holds .git. The answer is then stored for the folders it
 * passed, under a mutex.
 */
#include "tavo_core/index/budget.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "tavo_platform/path.hpp"

namespace tavo_core::index::budget {

std::uint32_t semantic_budget(std::string_view kind, bool in_repo) {
  if (kind == "md" || kind == "pdf" || kind == "docx" || kind == "pptx") return 64;
  if (kind == "txt" || kind == "html" || kind == "mail" || kind == "bookmark") return in_repo ? 0 : 64;
  if (kind == "csv" || kind == "xlsx") return in_repo ? 0 : 4;
  if (kind == "code") return in_repo ? 0 : 8;
  return 0;
}

namespace {

bool holds_git(const std::string& dir) {
  struct stat st {};
  // A .git that is a file counts too, as in linked worktrees and submodules.
  const std::string probe = tavo_platform::path::join(dir, ".git");
  return ::stat(probe.c_str(), &st) == 0;  // follows links, as git does
}

}  // namespace

bool RepoCache::in_repo(const std::filesystem::path& file) {
  // Items have absolute paths; a bare name has no folder to look in (not the working folder).
  auto parent = tavo_platform::path::parent(file);
  if (!parent || parent->empty()) return false;
  std::vector<std::string> visited;
  std::optional<bool> answer;
  std::string dir(*parent);
  for (;;) {
    {
      // Held for the lookup only, not during stat. Two threads may walk the same folders, and
      // emplace keeps the first answer.
      std::lock_guard lock(mutex_);
      if (auto it = dirs_.find(dir); it != dirs_.end()) {
        answer = it->second;
        break;
      }
    }
    visited.push_back(dir);
    if (holds_git(dir)) {
      answer = true;
      break;
    }
    auto up = tavo_platform::path::parent(dir);
    if (!up || up->empty() || *up == dir) {
      answer = false;
      break;
    }
    dir = std::string(*up);
  }
  std::lock_guard lock(mutex_);
  // With /a/.git present, /a/b/c/f.txt stores true for /a/b/c, /a/b and /a.
  for (auto& d : visited) dirs_.emplace(std::move(d), *answer);
  return *answer;
}

std::optional<bool> RepoCache::cached(const std::filesystem::path& dir) const {
  std::lock_guard lock(mutex_);
  if (auto it = dirs_.find(dir.native()); it != dirs_.end()) return it->second;
  return std::nullopt;
}

}  // namespace tavo_core::index::budget
