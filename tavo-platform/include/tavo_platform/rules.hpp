// The built-in exclusion rules: which folders and files under an indexed root are never listed,
// watched, indexed or shown.
//
// One rule set is built at service start from the home folder (`platform_default`), widened once by
// `allow_cloud_roots` for configured roots that live inside a cloud-storage folder, and then only
// read, from many threads at once and without a lock. There is no configuration file and there are
// no user entries: every table is compiled in.
//
// All tests are pure string work on the path, compared by components (see path.hpp), except the
// build-folder rule, which looks for a project marker (package.json, Cargo.toml, ...) beside the
// folder. Name and extension rules match only names that are valid UTF-8; a path prefix matches any
// path. Nothing here reports an error: what cannot be read does not match.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavo_platform::rules {

// Which built-in tables to use. Only the macOS rule set exists; it is the one the system builds on
// every platform (its entries are harmless where the folders do not exist).
enum class Platform { MacOs };

struct ExcludeRules {
  // Every path at or below one of these is excluded, unless it lies at or below an allowed root.
  std::vector<std::filesystem::path> excluded_paths;
  // A dot-named folder or file directly inside one of these folders is excluded.
  std::vector<std::filesystem::path> hidden_top_dirs;
  // Cloud-storage folders; read only by `allow_cloud_roots`.
  std::vector<std::filesystem::path> cloud_dirs;
  // Configured roots inside a cloud folder; exempt from `excluded_paths`.
  std::vector<std::filesystem::path> allowed_roots;
  // Folder names excluded wherever they occur (exact, case-sensitive bytes).
  std::set<std::string, std::less<>> dir_names;
  // Lower-case extensions of secret files.
  std::set<std::string, std::less<>> secret_exts;
  // Lower-case extensions of application and library bundles, excluded as folders.
  std::set<std::string, std::less<>> package_exts;
  // Enables the build-folder-beside-a-marker rule and the tool-worktree rule.
  bool project_rules = false;

  // The folder at `path` is excluded (by name, bundle extension, project rule, hidden-top rule or
  // path prefix). Touches the file system only for the project-marker look-up.
  bool is_excluded_dir(const std::filesystem::path& path) const;

  // The file at `path` is excluded (secret extension or name, clutter name, hidden-top rule or
  // path prefix). Never touches the file system.
  bool is_excluded_file(const std::filesystem::path& path) const;

  // `path` lies outside `root`, or a folder strictly between them is excluded or is a document
  // package. Neither the root nor the path itself is tested.
  bool has_excluded_ancestor(const std::filesystem::path& root, const std::filesystem::path& path) const;

  // The test every enumerator and the live indexer apply to one entry of a root's tree: the root
  // itself is never an entry; then the ancestors; then the entry by its type.
  bool excludes_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                      bool is_dir) const;

  // `is_excluded_file(path)` or `has_excluded_ancestor(root, path)`.
  bool is_excluded_under(const std::filesystem::path& root, const std::filesystem::path& path) const;

  // For walks, which test every entry of a folder: whether the path rules (excluded paths,
  // hidden-top folders) can decide anything about the entries directly inside `folder`. False
  // means no such path lies at, above or strictly below `folder` other than through an allowed
  // root, so the name rules alone decide: `is_excluded_dir_by_name` and `is_excluded_file_by_name`
  // then answer exactly as `is_excluded_dir` and `is_excluded_file`.
  bool path_rules_inside(const std::filesystem::path& folder) const;
  bool is_excluded_dir_by_name(const std::filesystem::path& path) const;
  bool is_excluded_file_by_name(const std::filesystem::path& path) const;
  // `is_excluded_file_by_name` of a path whose file name is `name` (never empty, ".", ".." or
  // holding a '/'), for a walk that has the name from the listing.
  bool is_excluded_file_name(std::string_view name) const;
};

// The built-in rule set for `home`.
ExcludeRules defaults_for(Platform platform, const std::filesystem::path& home);

// `defaults_for(Platform::MacOs, home)`: the only constructor the system uses.
ExcludeRules platform_default(const std::filesystem::path& home);

// `rules` with every root that lies inside a cloud folder added to `allowed_roots` (once each).
// The root is allowed, not the cloud folder around it.
ExcludeRules allow_cloud_roots(ExcludeRules rules, std::span<const std::filesystem::path> roots);

// `path`'s name is valid UTF-8 and begins with ".", and its parent equals one of `folders`.
bool is_hidden_top(std::span<const std::filesystem::path> folders, const std::filesystem::path& path);

// The outermost document package strictly between `root` and `path` (the path itself is never
// reported); none when `path` is not at least two components below `root`.
std::optional<std::filesystem::path> package_of(const std::filesystem::path& root,
                                                const std::filesystem::path& path);

}  // namespace tavo_platform::rules
