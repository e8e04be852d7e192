// The built-in exclusion tables and the tests over them.
//
// Every test is string work on path components (path.hpp), except the build-folder rule, which
// stats up to four marker names beside a folder that has one of six names; everything else is
// cheap enough to run for every entry of a walk. Name rules only ever match names that are valid
// UTF-8; path prefixes match any bytes.
#include "tavo_platform/rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "tavo_platform/path.hpp"
#include "tavo_platform/rules/package.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_platform::rules {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Folder names excluded wherever they occur: version control, dependency and tool caches,
// secrets, trash, and the volume-level folders macOS keeps.
// clang-format off
constexpr std::array kDirNames{
    ".git"sv, ".hg"sv, ".svn"sv, "node_modules"sv, ".venv"sv, "venv"sv, "__pycache__"sv, "target"sv,
    ".Trash"sv, ".ssh"sv, ".gnupg"sv, ".password-store"sv, "site-packages"sv, "dist-packages"sv,
    ".next"sv, ".nuxt"sv, ".gradle"sv, ".terraform"sv, "DerivedData"sv, "bower_components"sv,
    ".tox"sv, ".mypy_cache"sv, ".pytest_cache"sv, ".conda"sv, ".build"sv, ".turbo"sv,
    ".svelte-kit"sv, ".parcel-cache"sv, ".angular"sv, ".dart_tool"sv, ".localized"sv,
    ".fseventsd"sv, ".Spotlight-V100"sv, ".Trashes"sv, ".DocumentRevisions-V100"sv,
    ".TemporaryItems"sv};
// clang-format on

constexpr std::array kSecretExts{"pem"sv, "key"sv, "p12"sv, "pfx"sv, "keychain"sv, "kdbx"sv, "asc"sv};

constexpr std::array kBundleExts{"app"sv,           "photoslibrary"sv, "musiclibrary"sv, "tvlibrary"sv,
                                 "imovielibrary"sv, "fcpbundle"sv,     "xcarchive"sv,    "framework"sv};

constexpr std::array kHomeExcluded{"Library"sv,   "miniforge3"sv, "miniconda3"sv,
                                   "anaconda3"sv, "mambaforge"sv, "go/pkg"sv};

constexpr std::array kSystemExcluded{"/System"sv, "/Library"sv, "/usr"sv, "/bin"sv, "/sbin"sv};

constexpr std::array kHomeCloud{"Library/CloudStorage"sv, "Library/Mobile Documents/com~apple~CloudDocs"sv};

// Compared after ASCII lower-casing.
constexpr std::array kSecretNames{".env"sv,      ".netrc"sv,     ".npmrc"sv,      "id_rsa"sv,
                                  "id_dsa"sv,    ".pgpass"sv,    ".pypirc"sv,     "id_ecdsa"sv,
                                  ".htpasswd"sv, "id_ed25519"sv, "credentials"sv, ".git-credentials"sv};

// ".env.*" files that are templates, not secrets.
constexpr std::array kEnvTemplates{".env.dist"sv, ".env.sample"sv, ".env.example"sv, ".env.template"sv,
                                   ".env.defaults"sv};

constexpr std::array kClutterNames{".ds_store"sv, "thumbs.db"sv, ".localized"sv, "desktop.ini"sv, "icon\r"sv};

constexpr std::array kClutterSuffixes{".min.js"sv,  ".js.map"sv,  ".min.mjs"sv,
                                      ".min.css"sv, ".mjs.map"sv, ".css.map"sv};

static_assert(kDirNames.size() == 36 && kSecretExts.size() == 7 && kBundleExts.size() == 8);
static_assert(kSecretNames.size() == 12);

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The file name, when there is one and it is valid UTF-8 (the name rules' precondition).
std::optional<std::string_view> text_name(const fs::path& p) {
  auto name = path::file_name(p);
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return name;
}

// The extension lower-cased in ASCII, for names that are valid UTF-8.
std::optional<std::string> lower_extension(const fs::path& p) {
  if (!text_name(p)) return std::nullopt;
  auto ext = path::extension(p);
  if (!ext) return std::nullopt;
  return utf8::ascii_lower(*ext);
}

// The marker names whose presence beside a folder of this name makes it build output; empty for
// any other name.
std::span<const std::string_view> build_markers(std::string_view name) {
  static constexpr std::array kNode{"package.json"sv};
  static constexpr std::array kPods{"Podfile"sv};
  static constexpr std::array kVendor{"composer.json"sv, "go.mod"sv, "Gemfile"sv, "Cargo.toml"sv};
  const bool dist_like =
      name == "dist" || (name.size() >= 5 && (name.starts_with("dist-") || name.starts_with("dist_")));
  if (name == "out" || name == "build" || dist_like) return kNode;
  if (name == "Pods") return kPods;
  if (name == "vendor") return kVendor;
  return {};
}

bool any_marker_beside(std::string_view folder_parent, std::span<const std::string_view> markers) {
  for (std::string_view marker : markers) {
    const std::string candidate = path::join(folder_parent, marker);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return true;  // links followed, as a marker may be one
  }
  return false;
}

// Build output beside a project marker, and tool worktrees.
bool is_project_clutter(const fs::path& p) {
  auto name = text_name(p);
  if (!name) return false;
  auto parent = path::parent(p);
  if (*name == "worktrees" && parent && path::file_name(*parent) == ".claude") return true;
  if (!parent) return false;
  auto markers = build_markers(*name);
  return !markers.empty() && any_marker_beside(*parent, markers);
}

bool is_secret_name(std::string_view lower, const std::set<std::string, std::less<>>& secret_exts) {
  if (contains(kSecretNames, lower)) return true;
  if (lower.starts_with(".env.") && !contains(kEnvTemplates, lower)) return true;
  return lower.size() > 1 && lower.front() == '.' && secret_exts.contains(lower.substr(1));
}

bool is_clutter_name(std::string_view lower) {
  if (lower.starts_with("._") || contains(kClutterNames, lower)) return true;
  return std::any_of(kClutterSuffixes.begin(), kClutterSuffixes.end(),
                     [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

bool starts_with_any(const fs::path& p, const std::vector<fs::path>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const fs::path& prefix) { return path::starts_with(p, prefix); });
}

// Calls `visit` with each partial path from the first component below `root` down to the parent
// of `p` (neither `root` nor `p` itself); stops early when it answers true. `p` must start with
// `root`.
template <typename Visit>
bool any_between(const fs::path& root, const fs::path& p, Visit visit) {
  const auto rel = path::relative_to(p, root);
  if (!rel || rel->empty()) return false;
  std::string partial = root.native();
  path::ComponentCursor cursor(*rel);
  auto component = cursor.next();
  while (component) {
    auto following = cursor.next();
    if (!following) break;  // `component` is the path's own name
    partial = path::join(partial, *component);
    if (visit(partial)) return true;
    component = following;
  }
  return false;
}

}  // namespace

bool ExcludeRules::is_excluded_dir_by_name(const fs::path& p) const {
  if (auto name = text_name(p); name && dir_names.contains(*name)) return true;
  if (auto ext = lower_extension(p); ext && package_exts.contains(*ext)) return true;
  return project_rules && is_project_clutter(p);
}

bool ExcludeRules::is_excluded_file_by_name(const fs::path& p) const {
  auto name = path::file_name(p);
  return name && is_excluded_file_name(*name);
}

bool ExcludeRules::is_excluded_file_name(std::string_view name) const {
  if (!utf8::is_valid(name)) return false;
  const std::string lower = utf8::ascii_lower(name);
  const std::size_t dot = lower.rfind('.');
  if (dot != std::string::npos && dot != 0 && secret_exts.contains(std::string_view(lower).substr(dot + 1)))
    return true;
  return is_secret_name(lower, secret_exts) || is_clutter_name(lower);
}

bool ExcludeRules::is_excluded_dir(const fs::path& p) const {
  if (is_excluded_dir_by_name(p)) return true;
  if (is_hidden_top(hidden_top_dirs, p)) return true;
  return starts_with_any(p, excluded_paths) && !(!allowed_roots.empty() && starts_with_any(p, allowed_roots));
}

bool ExcludeRules::is_excluded_file(const fs::path& p) const {
  if (is_excluded_file_by_name(p)) return true;
  if (is_hidden_top(hidden_top_dirs, p)) return true;
  return starts_with_any(p, excluded_paths) && !(!allowed_roots.empty() && starts_with_any(p, allowed_roots));
}

bool ExcludeRules::path_rules_inside(const fs::path& folder) const {
  // An entry directly inside `folder` is hidden-top only when `folder` is one of those folders;
  // it starts with an excluded path only when that path is the entry itself (so lies strictly
  // below `folder`) or lies at or above `folder` (only possible for a walk's root, which passes
  // every rule, or inside an allowed root; either way the full test must run).
  if (std::any_of(hidden_top_dirs.begin(), hidden_top_dirs.end(),
                  [&](const fs::path& h) { return path::equal(h, folder); })) {
    return true;
  }
  return std::any_of(excluded_paths.begin(), excluded_paths.end(), [&](const fs::path& e) {
    return path::starts_with(e, folder) || path::starts_with(folder, e);
  });
}

bool ExcludeRules::has_excluded_ancestor(const fs::path& root, const fs::path& p) const {
  if (!path::starts_with(p, root)) return true;
  return any_between(root, p, [&](const std::string& partial) {
    return is_excluded_dir(partial) || is_package_path(partial);
  });
}

bool ExcludeRules::excludes_entry(const fs::path& root, const fs::path& p, bool is_dir) const {
  if (path::equal(p, root)) return true;
  if (has_excluded_ancestor(root, p)) return true;
  return is_dir ? is_excluded_dir(p) : is_excluded_file(p);
}

bool ExcludeRules::is_excluded_under(const fs::path& root, const fs::path& p) const {
  return is_excluded_file(p) || has_excluded_ancestor(root, p);
}

ExcludeRules defaults_for(Platform /*only macOS tables exist*/, const fs::path& home) {
  ExcludeRules rules;
  rules.dir_names.insert(kDirNames.begin(), kDirNames.end());
  rules.secret_exts.insert(kSecretExts.begin(), kSecretExts.end());
  rules.package_exts.insert(kBundleExts.begin(), kBundleExts.end());
  rules.hidden_top_dirs = {home};
  rules.project_rules = true;
  for (std::string_view rel : kHomeCloud) rules.cloud_dirs.emplace_back(path::join(home, rel));
  for (std::string_view rel : kHomeExcluded) rules.excluded_paths.emplace_back(path::join(home, rel));
  for (std::string_view abs : kSystemExcluded) rules.excluded_paths.emplace_back(abs);
  return rules;
}

ExcludeRules platform_default(const fs::path& home) {
  return defaults_for(Platform::MacOs, home);
}

ExcludeRules allow_cloud_roots(ExcludeRules rules, std::span<const fs::path> roots) {
  for (const fs::path& root : roots) {
    if (!starts_with_any(root, rules.cloud_dirs)) continue;
    const bool known = std::any_of(rules.allowed_roots.begin(), rules.allowed_roots.end(),
                                   [&](const fs::path& allowed) { return path::equal(allowed, root); });
    if (!known) rules.allowed_roots.push_back(root);
  }
  return rules;
}

bool is_hidden_top(std::span<const fs::path> folders, const fs::path& p) {
  auto name = text_name(p);
  if (!name || name->empty() || name->front() != '.') return false;
  auto parent = path::parent(p);
  if (!parent) return false;
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return path::equal(*parent, folder); });
}

std::optional<fs::path> package_of(const fs::path& root, const fs::path& p) {
  if (!path::starts_with(p, root)) return std::nullopt;
  std::optional<fs::path> found;
  any_between(root, p, [&](const std::string& partial) {
    if (!is_package_path(partial)) return false;
    found = fs::path(partial);
    return true;
  });
  return found;
}

}  // namespace tavo_platform::rules
