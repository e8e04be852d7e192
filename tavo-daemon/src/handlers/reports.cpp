// "timeline", "largest" and "file_duplicates": bounded reports over the index.
//
// "largest" stays inside the folder roots: a requested folder is made canonical (links and ".."
// resolved) and must lie under an "fs" root component by component, so a relative "../..", a
// link from a root to a system folder or an absolute system path never lists anything outside.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common.hpp"
#include "tavo_core/model/kind.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/search/disk.hpp"
#include "tavo_core/search/timeline.hpp"
#include "tavo_daemon/handlers.hpp"
#include "tavo_platform/path.hpp"

namespace tavo_daemon::server {

namespace fs = std::filesystem;
namespace disk = tavo_core::search::disk;
using tavo_core::search::FolderPolicy;

namespace {

// Answers three size and time reports by checking the request, letting the core engine query the
// store under the client's folder policy, and converting the rows. A folder named by the client
// goes through resolve_folder, which settles it to a real path and accepts it only below one of
// the fs roots listed by the store. largest then splits into a file report, which turns the folder
// into a filter, and a folder report, which measures each target and merges the results. Limits
// are clamped before they reach the engine, and the first store error ends the request.
std::expected<std::vector<fs::path>, IpcError> fs_roots(Shared& shared) {
  auto sources = shared.store.list_sources();
  if (!sources) return std::unexpected(internal(sources.error()));
  std::vector<fs::path> roots;
  for (const auto& s : *sources)
    if (s.kind == "fs") roots.emplace_back(s.root);
  return roots;
}

bool under_a_root(const fs::path& p, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return tavo_platform::path::starts_with(p, r); });
}

// Canonical when the path exists, else normalised without the file system.
fs::path settle(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (!ec) return c;
  // Reached when canonical fails, for instance because the path doesn't exist. Normalising keeps a
  // trailing slash, so it is stripped after: "/a/../b/" becomes "/b/" and then "/b". The size test
  // keeps "/" itself from becoming empty.
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

IpcError no_folder(std::string_view text) {
  return IpcError::make("not_found", fmt::format("找不到目录 {}", text), false);
}

// The last two values mark the entry as not a folder and count it as one file, matching the
// is_folder and files values that folder rows fill in.
tavo_ipc::SizedEntry file_entry(tavo_core::model::Item& item) {
  return {item.id,
          std::move(item.title),
          std::move(item.uri),
          std::move(item.kind),
          item.size < 0 ? 0 : static_cast<std::uint64_t>(item.size),
          false,
          1};
}

ResponseResult largest_files(Shared& shared, const std::optional<std::string>& path,
                             tavo_ipc::Filters filters, std::uint64_t min_size, std::size_t limit,
                             Sensitive rule) {
  auto roots = fs_roots(shared);
  if (!roots) return roots.error();
  auto f = engine_filters(std::move(filters));
  if (path) {
    bool outside = false;
    // The order of these branches matters. An absolute path outside the roots also sets outside,
    // so it must be caught first to give an empty report. Only a relative path that exists but
    // leads out of the roots reaches the not-found error, and a relative text that is no directory
    // below any root falls through to the name match.
    if (auto target = resolve_folder(*path, *roots, &outside)) {
      // Replaces a path_prefix that came with the request's own filters.
      f.path_prefix = target->native();
    } else if (!path->empty() && path->front() == '/') {
      return tavo_ipc::response::Largest{};
    } else if (outside) {
      return no_folder(*path);
    } else {
      f.path_prefix = *path;  // a folder name, matched anywhere above the files
    }
  }
  auto rows = disk::largest_files(shared.store, f, min_size, limit, FolderPolicy::from(std::move(rule)));
  if (!rows) return internal(rows.error());
  tavo_ipc::response::Largest out;
  for (auto& r : *rows) out.items.push_back(file_entry(r.item));
  return out;
}

ResponseResult largest_folders(Shared& shared, const std::optional<std::string>& path, std::uint64_t min_size,
                               std::size_t limit, const Sensitive& rule) {
  auto roots = fs_roots(shared);
  if (!roots) return roots.error();
  std::vector<fs::path> targets;
  if (!path) {
    // Without a path each fs root is measured, and their rows compete in one list.
    targets = *roots;
  } else if (auto target = resolve_folder(*path, *roots)) {
    targets.push_back(std::move(*target));
  } else if (!path->empty() && path->front() == '/') {
    return tavo_ipc::response::Largest{};
  } else {
    return no_folder(*path);
  }
  // Built from a copy, because rule itself is still needed for the check on each target.
  const FolderPolicy policy = FolderPolicy::from(rule);
  std::vector<tavo_ipc::SizedEntry> kept;
  for (const auto& target : targets) {
    // A denied target is skipped without an error, so asking for just that folder gives an empty
    // list.
    if (rule.denies(target)) continue;
    auto rows = disk::folder_sizes(shared.store, target, policy);
    if (!rows) return internal(rows.error());
    for (auto& r : *rows) {
      if (r.bytes < min_size) continue;
      kept.push_back({r.item_id, std::move(r.name), tavo_core::model::file_uri(r.path.native()),
                      r.is_folder ? std::string("folder")
                                  : std::string(tavo_core::model::kind::kind_for_path(r.path.native())),
                      r.bytes, r.is_folder, r.files});
    }
  }
  // Sorting and cutting come after all targets are merged. With limit 2, roots yielding 9, 4 and
  // 7, 5 give 9, 7; cutting earlier by root could not rank them together. The stable sort keeps
  // equal sizes in target order, so repeated requests list them alike.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  if (kept.size() > limit) kept.resize(limit);
  return tavo_ipc::response::Largest{std::move(kept)};
}

}  // namespace

// Relative text is tried below each root in order, and the first existing directory decides, even
// if it then proves to lie outside. With roots /a and /b where only /b/docs exists, "docs" gives
// /b/docs. Empty text gives the first root that is a directory. The flag is only ever set to true,
// so the caller must start it at false; it separates "outside" from "not found".
std::optional<fs::path> resolve_folder(std::string_view text, const std::vector<fs::path>& roots,
                                       bool* outside) {
  const auto inside = [&](fs::path p) -> std::optional<fs::path> {
    if (under_a_root(p, roots)) return p;
    if (outside) *outside = true;
    return std::nullopt;
  };
  // settle runs before the root check, so links and ".." are already resolved when the path is
  // compared.
  if (!text.empty() && text.front() == '/') return inside(settle(fs::path(text)));
  for (const auto& root : roots) {
    const fs::path joined = root / fs::path(text);
    std::error_code ec;
    if (fs::is_directory(joined, ec)) return inside(settle(joined));
  }
  return std::nullopt;
}

ResponseResult timeline(Shared& shared, std::int64_t from, std::int64_t to, tavo_ipc::Filters filters,
                        std::optional<std::uint32_t> limit, Sensitive rule) {
  if (auto refused = not_ready(shared)) return *refused;
  if (to <= from) return IpcError::make("invalid_request", "to 必须晚于 from", false);
  // No limit means 50; 0 is raised to 1 and 9999 is cut to 500.
  const std::size_t n = clamp_limit(limit.value_or(50), 500);
  // The engine's end is exclusive while to is inclusive: to = 99 becomes 100, so a row at 99 still
  // counts. The largest value stays as it is because adding 1 would overflow a signed integer.
  const std::int64_t end = to == std::numeric_limits<std::int64_t>::max() ? to : to + 1;
  auto rows = tavo_core::search::timeline(shared.store, from, end, engine_filters(std::move(filters)), n,
                                          FolderPolicy::from(std::move(rule)));
  if (!rows) return internal(rows.error());
  tavo_ipc::response::Timeline out;
  for (auto& row : *rows) {
    auto item = summary(shared, row.item, std::move(row.source));
    if (!item) return item.error();
    out.entries.push_back({std::move(*item), std::string(row.event), row.at});
  }
  return out;
}

ResponseResult largest(Shared& shared, bool folders, std::optional<std::string> path,
                       tavo_ipc::Filters filters, std::uint64_t min_size, std::uint32_t limit,
                       Sensitive rule) {
  const std::size_t n = clamp_limit(limit, 100);
  // The folder report takes no filters; they apply only to the file report.
  if (folders) return largest_folders(shared, path, min_size, n, rule);
  return largest_files(shared, path, std::move(filters), min_size, n, std::move(rule));
}

ResponseResult file_duplicates(Shared& shared, std::uint64_t min_size, std::uint32_t limit, Sensitive rule) {
  auto groups =
      disk::duplicates(shared.store, min_size, clamp_limit(limit, 100), FolderPolicy::from(std::move(rule)));
  if (!groups) return internal(groups.error());
  tavo_ipc::response::FileDuplicates out;
  for (auto& g : *groups) {
    tavo_ipc::DuplicateFiles d{g.size, g.wasted, {}};
    for (auto& it : g.items) d.copies.push_back({it.id, std::move(it.title), std::move(it.uri)});
    out.groups.push_back(std::move(d));
  }
  return out;
}

}  // namespace tavo_daemon::server
