// "sources", "get_roots" and "set_roots".
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "tavo_core/model/uri.hpp"
#include "tavo_daemon/handlers.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::server {

namespace fs = std::filesystem;
namespace utf8 = tavo_platform::utf8;

namespace {

// Lists the indexed sources with their progress, offers folders in the home directory as
// candidates for indexing, and writes a new root list to the config file. A new list passes
// through normalize_roots, which makes the paths canonical, drops duplicates and drops folders
// another root already covers, so nothing is written unless every entry is valid. Roots set by the
// environment can't be edited: get_roots reports that with this text and set_roots refuses with
// the same one. A written list takes effect after a restart.
constexpr std::string_view kRootsFromEnv = "索引目录由环境变量 TAVO_ROOTS 指定，不能在界面里修改";

std::string lossy(const fs::path& p) {
  return utf8::to_lossy(p.native());
}

// Full Unicode lower-casing.
std::string lower(std::string_view text) {
  // The root locale makes the result independent of the system language; under Turkish rules a
  // capital "I" would become a dotless one and sort elsewhere.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The returned views point into p, so the string must outlive them. The sort below relies on
// native() returning a reference to the path's own string.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  tavo_platform::path::ComponentCursor cursor(p);
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

IpcError invalid(std::string message) {
  return IpcError::make("invalid_request", std::move(message), false);
}

}  // namespace

std::optional<fs::path> home_dir() {
  auto home = config::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(*home, ec);
  // A home that can't be resolved is still used as configured rather than treated as missing.
  return ec ? *home : c;
}

ResponseResult sources(Shared& shared) {
  auto snapshot = progress(shared);
  if (!snapshot) return internal(snapshot.error());
  auto rows = shared.store.list_sources();
  if (!rows) return internal(rows.error());
  tavo_ipc::response::Sources out;
  for (auto& s : *rows) {
    const auto it = (*snapshot)->by_source.find(s.id);
    const bool has_entry = it != (*snapshot)->by_source.end();
    // Sources of kind "fs" are always listed, with zero progress if the snapshot doesn't know them
    // yet. Other kinds appear only once they hold something.
    if (s.kind != "fs" && (!has_entry || it->second.l0.total == 0)) continue;
    out.sources.push_back({s.id, utf8::to_lossy(s.kind), utf8::to_lossy(s.root), s.offline,
                           has_entry ? it->second : tavo_ipc::LevelProgress{}});
  }
  return out;
}

ResponseResult get_roots(Shared& shared) {
  auto home = home_dir();
  if (!home) return internal(std::string("找不到 home 目录"));
  std::error_code ec;
  fs::directory_iterator it(*home, ec);
  if (ec) return internal(Error::system(ec).message());
  std::vector<tavo_ipc::RootCandidate> candidates;
  // An error while advancing ends the loop, and the candidates found so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, so the second test is what leaves out a link to a directory.
    const bool dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (type_ec || !dir) continue;
    const fs::path& path = it->path();
    const std::string name = lossy(path.filename());
    if (name.starts_with(".")) continue;
    if (shared.rules.is_excluded_dir(path)) continue;
    tavo_ipc::RootCandidate c{lossy(path), name, std::nullopt};
    // If counting fails the folder is still offered, just without a count.
    if (auto n = shared.store.count_under(tavo_core::model::file_uri(path.native()))) c.count = *n;
    candidates.push_back(std::move(c));
  }
  std::vector<std::pair<std::string, tavo_ipc::RootCandidate>> keyed;
  // The key is computed once per candidate instead of in each comparison. std::move is only a cast
  // here, so lower has read the name before the pair takes c over.
  for (auto& c : candidates) keyed.emplace_back(lower(c.name), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  tavo_ipc::response::Roots out;
  for (const auto& r : shared.config.roots) out.roots.push_back(lossy(r));
  out.home = lossy(*home);
  for (auto& [key, c] : keyed) out.candidates.push_back(std::move(c));
  out.editable = !shared.config.roots_from_env;
  if (shared.config.roots_from_env) out.reason = std::string(kRootsFromEnv);
  return out;
}

std::expected<std::vector<fs::path>, IpcError> normalize_roots(const std::vector<std::string>& roots) {
  std::vector<fs::path> kept;
  for (const std::string& text : roots) {
    // Checked first because canonical would resolve a relative path against the daemon's working
    // directory.
    if (!text.starts_with("/")) return std::unexpected(invalid(fmt::format("不是绝对路径：{}", text)));
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(text), ec);
    if (ec) return std::unexpected(invalid(fmt::format("{}：{}", text, Error::system(ec).message())));
    if (!fs::is_directory(c, ec)) return std::unexpected(invalid(fmt::format("不是目录：{}", text)));
    // The file holds text: a name that is not UTF-8 would come back as another folder.
    if (!utf8::is_valid(c.native()))
      return std::unexpected(invalid(fmt::format("{}：{}", text, Error::system(EILSEQ).message())));
    kept.push_back(std::move(c));
  }
  // Compares component by component, so a folder is followed directly by what lies inside it.
  // Plain string order would give /a, /a-b, /a/b, since "-" sorts before "/"; this gives /a, /a/b,
  // /a-b. It also puts duplicates side by side, which std::unique needs.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    const auto ca = components(a.native()), cb = components(b.native());
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  });
  kept.erase(
      std::unique(kept.begin(), kept.end(),
                  [](const fs::path& a, const fs::path& b) { return tavo_platform::path::equal(a, b); }),
      kept.end());
  // Without a home directory there are no rules, and each folder nested in another root is
  // dropped.
  std::optional<tavo_platform::rules::ExcludeRules> rules;
  if (auto home = home_dir()) rules = tavo_platform::rules::platform_default(*home);
  std::vector<fs::path> out;
  for (const fs::path& p : kept) {
    // Given /h/docs and /h/docs/work, only /h/docs stays, because its walk reaches the other. The
    // equality test keeps a root from counting as its own parent.
    const bool inside_other = std::any_of(kept.begin(), kept.end(), [&](const fs::path& q) {
      if (tavo_platform::path::equal(p, q) || !tavo_platform::path::starts_with(p, q)) return false;
      // Kept anyway when the outer root's walk would leave it out.
      return !(rules && (rules->is_excluded_dir(p) || rules->has_excluded_ancestor(q, p)));
    });
    if (!inside_other) out.push_back(p);
  }
  return out;
}

ResponseResult set_roots(Shared& shared, std::vector<std::string> roots) {
  if (shared.config.roots_from_env) return invalid(std::string(kRootsFromEnv));
  if (roots.empty()) return invalid("至少要索引一个目录");
  auto normalized = normalize_roots(roots);
  if (!normalized) return normalized.error();
  auto written =
      shared.rewrite_config([&] { return config::write_roots(shared.config.config_path, *normalized); });
  if (!written) return internal(written.error().message());
  std::string list = "[";
  // The list starts as "[", so a length above 1 means an entry is already there and a comma is
  // due: ["/a", "/b"].
  for (const auto& p : *normalized) list += (list.size() > 1 ? ", \"" : "\"") + p.native() + "\"";
  tavo_platform::log::info("tavo_daemon::server", "索引目录已修改，daemon 重启以生效",
                           {{"roots", list + "]"}});
  return tavo_ipc::response::Ok{};
}

}  // namespace tavo_daemon::server
