// Building one hit, and checking on disk that the files of a group are still there. A file is
// taken for gone only when the file system says so (ENOENT, ENOTDIR) while its root can still be
// examined: a permission or I/O error says nothing about the file's existence, and deleting index
// entries on it would lose them for good.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "tavo_core/model/uri.hpp"
#include "tavo_core/search/fuse.hpp"
#include "tavo_core/search/searcher.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::search {

namespace {

constexpr std::string_view kTarget = "tavo_core::search";

enum class OnDisk { There, Gone, Unknown };

// lstat looks at the link itself, so a symbolic link whose target is missing still counts as
// There.
OnDisk examine(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return OnDisk::There;
  return (errno == ENOENT || errno == ENOTDIR) ? OnDisk::Gone : OnDisk::Unknown;
}

}  // namespace

Laps::Laps() : since_(std::chrono::steady_clock::now()) {}

// Records the time since the previous lap, or since construction for the first one, and restarts
// the clock.
void Laps::lap(std::string_view label) {
  const auto now = std::chrono::steady_clock::now();
  laps_.emplace_back(label, now - since_);
  since_ = now;
}

std::string Laps::display() const {
  std::string out;
  for (const auto& [label, d] : laps_) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {:.1f}ms", label, std::chrono::duration<double, std::milli>(d).count());
  }
  return out;
}

// The map is meant to be built once and handed to Searcher::hit, which looks up the source name of
// each hit in it.
std::expected<SourceKinds, StoreError> source_kinds(const Store& store) {
  auto sources = store.list_sources();
  if (!sources) return std::unexpected(std::move(sources.error()));
  SourceKinds kinds;
  for (auto& s : *sources) kinds.emplace(s.id, std::move(s.kind));
  return kinds;
}

// Sorts ids into present and vanished, keeping their order. An id can end up in neither list,
// which means that it should not be shown but its index entry must stay. It deletes nothing
// itself; cleanup does that with the vanished ids.
std::expected<Checked, StoreError> check_hits(const Store& store, std::span<const std::int64_t> ids) {
  Checked out;
  std::unordered_map<std::int64_t, bool> root_there;  // per source id, once per call
  for (std::int64_t id : ids) {
    auto item = store.get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item || (*item)->state == model::ItemState::Offline) continue;
    const auto path = model::uri_to_path((*item)->uri);
    // A URI that maps to no path cannot be examined on disk, so its item is taken as present.
    if (!path) {
      out.present.push_back(std::move(**item));
      continue;
    }
    const OnDisk state = examine(*path);
    if (state == OnDisk::There) {
      out.present.push_back(std::move(**item));
      continue;
    }
    if (state == OnDisk::Unknown) continue;
    const std::int64_t sid = (*item)->source_id;
    auto known = root_there.find(sid);
    if (known == root_there.end()) {
      auto source = store.get_source(sid);
      if (!source) return std::unexpected(std::move(source.error()));
      // When a drive is unmounted, its files and its root all look gone. Requiring the root to
      // exist keeps those entries from being deleted; a source that no longer resolves is treated
      // the same way.
      const bool there = *source && examine((*source)->root) == OnDisk::There;
      known = root_there.emplace(sid, there).first;
    }
    if (known->second) out.vanished.push_back(id);
  }
  return out;
}

std::expected<void, StoreError> cleanup(const Store& store, std::span<const std::int64_t> ids) {
  // Returning early avoids a log line and a store call when nothing has vanished.
  if (ids.empty()) return {};
  tavo_platform::log::info(kTarget, "访问时校验：清理已不存在的文件", {{"n", std::to_string(ids.size())}});
  return store.delete_items(ids);
}

// Checks one item and removes its entry when it has vanished. False does not imply removal:
// offline items and those whose state is Unknown also give false.
std::expected<bool, StoreError> Searcher::still_there(std::int64_t id) const {
  const std::int64_t ids[] = {id};
  auto checked = check_hits(*store, ids);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (auto c = cleanup(*store, checked->vanished); !c) return std::unexpected(std::move(c.error()));
  return !checked->present.empty();
}

// Builds one hit from a group of items, with the best of them supplying the title, kind, times and
// size. The group must not be empty, because the front element is read unconditionally. A chunk,
// when given, is the one that matched and decides the snippet and section.
std::expected<Hit, StoreError> Searcher::hit(std::vector<model::Item> items,
                                             std::optional<std::int64_t> chunk,
                                             std::span<const std::string> terms, MatchReason matched,
                                             float score, const SourceKinds& kinds) const {
  struct Keyed {
    bool restricted;
    std::uint8_t tier;
    model::Item item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) {
    // Both keys are computed before the item is moved into keyed.
    const bool r = sensitive.restricts_uri(it.uri);
    const std::uint8_t tier = name_match(it.title, terms);
    keyed.push_back({r, tier, std::move(it)});
  }
  // Unrestricted items come first, then the better name match, the higher index level, the newer
  // modification and the lower id.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.restricted != b.restricted) return !a.restricted;
    if (a.tier != b.tier) return a.tier > b.tier;
    if (a.item.index_level != b.item.index_level) return a.item.index_level > b.item.index_level;
    if (a.item.modified_at != b.item.modified_at) return a.item.modified_at > b.item.modified_at;
    return a.item.id < b.item.id;
  });
  const model::Item& p = keyed.front().item;
  Hit h;
  // Because unrestricted items sort first, this is true only if the whole group is restricted; no
  // snippet or section is read then.
  h.restricted = keyed.front().restricted;
  if (!h.restricted) {
    if (chunk) {
      auto text = store->chunk_text(*chunk);
      if (!text) return std::unexpected(std::move(text.error()));
      h.snippet = snippet(*text, terms);
    } else if (p.content_hash && p.index_level != 0) {
      // Without a matching chunk, as for a match by name, the start of the content serves as
      // snippet.
      auto first = store->chunks_for(*p.content_hash, store::SeqRange{0, 1});
      if (!first) return std::unexpected(std::move(first.error()));
      if (!first->empty()) h.snippet = snippet(first->front().text, terms);
    }
    if (chunk && p.content_hash) {
      auto seq = store->chunk_seq(*chunk);
      // A chunk whose sequence number is not found merely leaves the section unset; other store
      // errors end the call.
      if (seq) {
        auto sections = store->sections_for(*p.content_hash);
        if (!sections && sections.error().is<StoreError::NotFound>()) sections.emplace();  // content gone
        if (!sections) return std::unexpected(std::move(sections.error()));
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < sections->size(); ++i) {
          const auto& s = (*sections)[i];
          if (!(s.chunk_from <= *seq && *seq < s.chunk_to)) continue;
          const auto span = s.chunk_to - s.chunk_from;
          const auto& b = best ? &(*sections)[*best] : nullptr;
          // The narrowest section containing the chunk wins, and the later one on equal width.
          // With sections [0,10) and [2,5), chunk 3 gets the second, index 1.
          if (!b || span <= b->chunk_to - b->chunk_from) best = i;
        }
        if (best) h.section = static_cast<std::uint32_t>(*best);
      } else if (!seq.error().is<StoreError::NotFound>()) {
        return std::unexpected(std::move(seq.error()));
      }
    }
  }
  h.item_id = p.id;
  h.title = p.title;
  // The URIs follow the sort order, so the first one belongs to the item that describes the hit.
  for (const auto& k : keyed) h.uris.push_back(k.item.uri);
  h.kind = p.kind;
  if (auto s = kinds.find(p.source_id); s != kinds.end()) h.source = s->second;
  h.modified_at = p.modified_at;
  h.index_level = p.index_level;
  h.partial = p.index_level < 2;
  h.name_only = p.index_level == 0 && p.state != model::ItemState::Ok;
  h.cloud_only = p.state == model::ItemState::CloudOnly;
  // A negative size becomes 0; converted directly to unsigned it would turn into a huge number.
  h.size = static_cast<std::uint64_t>(std::max<std::int64_t>(p.size, 0));
  h.score = score;
  h.matched = matched;
  return h;
}

}  // namespace tavo_core::search
