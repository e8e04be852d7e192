/*
 * Builds a newest-first list of items created or modified between two times. The store narrows by
 * kind, source and path; its pages are then checked here against the remaining filters, the tag
 * set and the sensitive folders. Each survivor becomes one entry, dated by its creation or its
 * modification. Sorting and cutting to the limit come last, after the paging ends.
 */
#include "tavo_core/search/timeline.hpp"

#include <algorithm>

#include "search/listing.hpp"
#include "tavo_core/search/searcher.hpp"

namespace tavo_core::search {

namespace {
constexpr int kMaxPages = 50;
}

std::expected<std::vector<TimelineEntry>, store::StoreError> timeline(const store::sqlite::SqliteStore& store,
                                                                      std::int64_t from, std::int64_t to,
                                                                      const Filters& filters,
                                                                      std::size_t limit,
                                                                      const FolderPolicy& sensitive) {
  auto kinds = source_kinds(store);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  auto tags = tag_set(store, filters.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  const std::optional<std::unordered_set<std::int64_t>> tagged = std::move(*tags);
  store::ItemFilter filter;
  filter.kinds = filters.kinds;
  filter.exclude_kinds = filters.exclude_kinds;
  filter.exclude_kinds.emplace_back("folder");
  filter.sources = filters.sources;
  if (filters.path_prefix && !filters.path_prefix->empty() && filters.path_prefix->front() == '/')
    filter.uri_prefix = dir_uri(*filters.path_prefix);
  // Four times the limit, at least 200, leaves room for rows dropped below: limit 10 reads 200 per
  // page, limit 100 reads 400. The test before multiplying prevents wrap-around.
  const std::size_t n = std::max<std::size_t>(limit > SIZE_MAX / 4 ? SIZE_MAX : 4 * limit, 200);
  // The cap keeps page * p within int64 for every p below kMaxPages.
  const auto page = static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX / kMaxPages));

  std::vector<TimelineEntry> out;
  for (int p = 0; p < kMaxPages; ++p) {
    auto items = store.items_changed_between(from, to, filter, page, page * p);
    if (!items) return std::unexpected(std::move(items.error()));
    const std::size_t got = items->size();
    for (auto& item : *items) {
      const auto k = kinds->find(item.source_id);
      const std::string_view source = k == kinds->end() ? std::string_view() : std::string_view(k->second);
      if (!filters.accepts(item, source)) continue;
      if (tagged && !tagged->contains(item.id)) continue;
      if (sensitive.denies_uri(item.uri)) continue;
      TimelineEntry e{std::move(item), std::string(source), "modified", 0};
      const auto& c = e.item.created_at;
      const std::int64_t m = e.item.modified_at;
      // Creation wins only when no later modification lies in the range. With range 100 to 200 and
      // creation at 150, a modification at 180 gives "modified" at 180, one at 250 gives "created"
      // at 150.
      if (c && *c >= from && *c < to && (m < from || m <= *c || m >= to)) {
        e.event = "created";
        e.at = *c;
      } else {
        e.at = m;
      }
      out.push_back(std::move(e));
    }
    // The end of data is judged by rows fetched, not rows kept, because a full page may be
    // filtered down to nothing.
    if (static_cast<std::int64_t>(got) < page || out.size() >= limit) break;
  }
  std::stable_sort(out.begin(), out.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.item.id < b.item.id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tavo_core::search
