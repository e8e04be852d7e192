// The search request. The full-text and meaning legs run on two threads of their own while the
// calling thread runs the file-name leg; all three are joined before anything is grouped, and
// nothing but the store and the embedder is shared between them.
#include "tavo_core/search/searcher.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "search/listing.hpp"
#include "search/text.hpp"
#include "tavo_core/search/fuse.hpp"
#include "tavo_core/search/query.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::search {

namespace {

constexpr std::string_view kTarget = "tavo_core::search";
// Passed to the store query of each leg. The full-text and meaning legs count chunks, so several
// of their 200 rows may belong to one document.
constexpr std::uint64_t kLegLimit = 200;

using Pairs = std::vector<std::pair<std::int64_t, model::Hash>>;
template <typename T>
using Result = std::expected<T, StoreError>;

StoreError io_error(std::string message) {
  return StoreError::io(std::make_error_code(std::errc::io_error), std::move(message));
}

// Runs `leg` on a thread of its own; a fault inside it becomes the leg's I/O error.
template <typename T>
class LegThread {
 public:
  // The thread writes through `this`, so the object must stay at one address until joined; callers
  // build it in place with optional::emplace. An exception escaping the thread function would end
  // the process, hence the catch-all.
  template <typename F>
  explicit LegThread(F leg) {
    thread_ = std::thread([this, leg = std::move(leg)]() mutable {
      try {
        result_.emplace(leg());
      } catch (...) {
        result_.emplace(std::unexpected(io_error("检索线程崩溃")));
      }
    });
  }
  // Must be called exactly once: it waits for the thread, which makes `result_` set and visible
  // here, and then moves the result out.
  Result<T> join() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<T>> result_;
  std::thread thread_;
};

// The final test of an item against filters, tags and folder policy. It holds references only, so
// what it is built from must outlive it.
struct Admission {
  const Filters& filters;
  const SourceKinds& kinds;
  const std::optional<std::unordered_set<std::int64_t>>& tagged;
  const FolderPolicy& sensitive;

  bool operator()(const model::Item& item) const {
    const auto k = kinds.find(item.source_id);
    if (!filters.accepts(item, k == kinds.end() ? std::string_view() : std::string_view(k->second)))
      return false;
    // No set means no tag filter, whereas an empty set means that nothing carries the wanted tags
    // and rejects each item.
    if (tagged && !tagged->contains(item.id)) return false;
    return !sensitive.denies_uri(item.uri);
  }
};

// Narrows the rows the store returns; Admission still judges each of them. A path prefix that does
// not start with '/' is not passed to the store.
store::ItemFilter item_filter_of(const Filters& f) {
  store::ItemFilter out;
  out.kinds = f.kinds;
  out.sources = f.sources;
  out.exclude_kinds = f.exclude_kinds;
  out.modified = f.time;
  if (f.path_prefix && !f.path_prefix->empty() && f.path_prefix->front() == '/')
    out.uri_prefix = dir_uri(*f.path_prefix);
  return out;
}

// The distinct words of the query, at most 64 (as many as the match operands keep): each snippet
// and name tier looks for every term, so a pasted page of text must not multiply that work.
std::vector<std::string> terms_of(std::string_view text) {
  constexpr std::size_t kMaxTerms = 64;
  std::vector<std::string> terms;
  for (auto w : text::split_white(text)) {
    if (terms.size() == kMaxTerms) break;
    // Quotes are stripped from both ends, so the query "red fox" in quotes gives the terms red and
    // fox. Duplicates are compared by bytes, so Fox and fox both stay.
    std::string_view v = w;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (!v.empty() && std::find(terms.begin(), terms.end(), v) == terms.end()) terms.emplace_back(v);
  }
  return terms;
}

}  // namespace

// A query with words left after parsing goes through three legs, grouping by content, fusion and a
// last check against the disk state. One made of filters alone takes the paging branch and returns
// from there. A store error in any step fails the whole search.
std::expected<std::vector<Hit>, StoreError> Searcher::search(std::string_view query_text,
                                                             const Filters& explicit_filters,
                                                             std::size_t limit) const {
  limit = std::max<std::size_t>(limit, 1);
  Laps laps;
  const std::int64_t now = clock->now();
  const auto parsed = query::parse_query(query_text, now, tz_offset);
  const Filters filters = Filters::merged(explicit_filters, parsed.filters);
  auto kinds = source_kinds(*store);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  auto tags = tag_set(*store, filters.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  const std::optional<std::unordered_set<std::int64_t>> tagged = std::move(*tags);
  const Admission admitted{filters, *kinds, tagged, sensitive};
  std::vector<Hit> hits;

  if (text::trim_white(parsed.text).empty()) {
    // A query of filter words alone: the newest admitted items, paging through the index until
    // the limit is reached or the index is exhausted (rows the policy or the tags reject do not
    // leave the answer short).
    if (tagged && tagged->empty()) return hits;
    const store::ItemFilter filter = item_filter_of(filters);
    // Fetches more than `limit` because admission may drop rows, and more still when the folder
    // policy can deny: limit 10 fetches 200 rows with such a policy and 20 without. The
    // comparisons with SIZE_MAX keep the multiplication from wrapping.
    const std::size_t fetch = sensitive.may_deny()
                                  ? std::max<std::size_t>(limit > SIZE_MAX / 4 ? SIZE_MAX : 4 * limit, 200)
                                  : (limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * limit);
    const auto page = static_cast<std::int64_t>(std::min<std::size_t>(fetch, INT64_MAX));
    std::int64_t offset = 0;
    for (;;) {
      auto items = newest_items_page(*store, filter, page, offset);
      if (!items) return std::unexpected(std::move(items.error()));
      std::int64_t deleted = 0;
      for (auto& item : *items) {
        if (!admitted(item)) continue;
        auto there = still_there(item.id);
        if (!there) return std::unexpected(std::move(there.error()));
        if (!*there) {
          ++deleted;  // perhaps deleted: the next page starts one row earlier at most
          continue;
        }
        auto h = hit({std::move(item)}, std::nullopt, {}, MatchReason::Name, 0.0f, *kinds);
        if (!h) return std::unexpected(std::move(h.error()));
        hits.push_back(std::move(*h));
        if (hits.size() >= limit) return hits;
      }
      // A page shorter than asked for means the index has no further rows.
      if (static_cast<std::int64_t>(items->size()) < page) return hits;
      // Rows that left the index pull later ones forward, so a full step would jump over some:
      // with a page of 20 and 2 gone, the next offset is 18 further on.
      offset += page - deleted;
    }
  }

  // The legs.
  const std::string text = parsed.text;
  // Both lambdas capture locals of this call by reference, so no path may leave the function while
  // either thread is running.
  std::optional<LegThread<Pairs>> full_text, meaning;
  try {
    full_text.emplace([&]() -> Result<Pairs> {
      auto found = store->search_text(text, kLegLimit);
      if (!found) return std::unexpected(std::move(found.error()));
      std::vector<std::int64_t> ids;
      for (const auto& [id, score] : *found) ids.push_back(id);
      return store->chunk_owners(ids);
    });
    meaning.emplace([&]() -> Result<Pairs> {
      // Without an embedder, or with a quote in the query, this leg contributes nothing and the
      // search goes on with the other two.
      if (!embedder || text.find('"') != std::string::npos) return Pairs{};
      auto model = store->current_model();
      if (!model) return std::unexpected(std::move(model.error()));
      // Vectors of different models are not comparable, so the query is embedded only if the
      // stored vectors' current model is the embedder's own.
      if (!*model || **model != embedder->id()) return Pairs{};
      const std::string_view one[] = {text};
      auto vectors = embedder->embed(one, tavo_models::EmbedKind::Query);
      // A failed embedding costs only the meaning leg: it is logged and the other legs still
      // answer. Store errors further down do fail the search.
      if (!vectors || vectors->empty()) {
        tavo_platform::log::warn(kTarget, "查询向量化失败，跳过语义路",
                                 {{"err", vectors ? std::string("no vector") : vectors.error().display()}});
        return Pairs{};
      }
      auto near = store->knn(**model, vectors->front(), kLegLimit);
      if (!near) return std::unexpected(std::move(near.error()));
      std::vector<std::int64_t> ids;
      for (const auto& [id, d] : *near) ids.push_back(id);
      return store->chunk_owners(ids);
    });
  } catch (const std::system_error&) {
    // Starting the second thread may fail after the first has started. Destroying a std::thread
    // that is still joinable terminates the process, so the first is joined before returning.
    if (full_text) (void)full_text->join();
    return std::unexpected(io_error("无法启动检索线程"));
  }
  // Runs on the calling thread. The items come back keyed by id, so walking `ids` again restores
  // the rank order; ids with no item are skipped.
  Result<std::vector<model::Item>> by_name = [&]() -> Result<std::vector<model::Item>> {
    auto found = store->search_title(text, kLegLimit);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<std::int64_t> ids;
    for (const auto& [id, score] : *found) ids.push_back(id);
    auto got = items_by_ids(*store, ids);
    if (!got) return std::unexpected(std::move(got.error()));
    std::vector<model::Item> items;
    for (std::int64_t id : ids)
      if (auto it = got->find(id); it != got->end()) items.push_back(it->second);
    return items;
  }();
  // Both threads are joined before any of the three results is tested, since an early return on a
  // name error would leave them running over dead locals.
  auto by_text = full_text->join();
  auto by_meaning = meaning->join();
  if (!by_name) return std::unexpected(std::move(by_name.error()));
  if (!by_text) return std::unexpected(std::move(by_text.error()));
  if (!by_meaning) return std::unexpected(std::move(by_meaning.error()));

  // Grouping, leg by leg.
  std::vector<GroupInfo> groups;
  std::unordered_map<Group, std::size_t> index_of;
  // Leg 0 is file names, 1 full text and 2 meaning. Each list holds indices into `groups` in rank
  // order.
  std::vector<std::vector<std::size_t>> legs(3);
  // Adds one result to its group, creating the group on first sight. Items with equal content
  // share a hash and so form one group; an item without a hash is grouped under its own id.
  auto enter = [&](std::size_t leg, Group key, std::optional<std::int64_t> chunk) {
    auto [at, fresh] = index_of.try_emplace(key, groups.size());
    if (fresh) groups.push_back(GroupInfo{std::nullopt, std::move(key), true});
    const std::size_t index = at->second;
    GroupInfo& g = groups[index];
    // The first chunk to arrive is kept for the snippet. Full text is entered before meaning, so a
    // chunk containing the words wins over one that is merely near.
    if (!g.chunk) g.chunk = chunk;
    if (leg != 2) g.semantic_only = false;
    // A group keeps its best rank in a leg: text chunks owned by A, A, B give the list A, B, so B
    // is second, not third.
    if (std::find(legs[leg].begin(), legs[leg].end(), index) == legs[leg].end()) legs[leg].push_back(index);
  };
  for (const auto& item : *by_name)
    enter(0, item.content_hash ? Group(*item.content_hash) : Group(item.id), std::nullopt);
  laps.lap("文件名");
  for (const auto& [chunk, hash] : *by_text) enter(1, hash, chunk);
  laps.lap("全文");
  for (const auto& [chunk, hash] : *by_meaning) enter(2, hash, chunk);
  laps.lap("向量");

  // Members of each group.
  // Read in two statements for all groups: one per group costs a reader round trip each, which
  // for 600 groups is most of a search.
  std::vector<std::int64_t> lone_ids;
  std::vector<model::Hash> hashes;
  for (const auto& g : groups) {
    if (const auto* id = std::get_if<std::int64_t>(&g.group))
      lone_ids.push_back(*id);
    else
      hashes.push_back(std::get<model::Hash>(g.group));
  }
  auto lone = items_by_ids(*store, lone_ids);
  if (!lone) return std::unexpected(std::move(lone.error()));
  auto shared = items_by_hashes(*store, hashes);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Parallel to `groups`. A group left without members keeps its slot, because the legs refer to
  // groups by index.
  std::vector<std::vector<model::Item>> members(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<model::Item> items;
    if (const auto* id = std::get_if<std::int64_t>(&groups[g].group)) {
      if (auto it = lone->find(*id); it != lone->end()) items.push_back(std::move(it->second));
    } else if (auto it = shared->find(std::get<model::Hash>(groups[g].group)); it != shared->end()) {
      items = std::move(it->second);
    }
    // Below index level 2 an item is not accepted on meaning alone; a group that a name or text
    // match also reached is not held to this.
    std::erase_if(items, [&](const model::Item& it) {
      return !admitted(it) || (groups[g].semantic_only && it.index_level < 2);
    });
    members[g] = std::move(items);
  }
  // Fusion receives group indices as ids, in leg order, with the modification time of the newest
  // member. Store scores are not passed on; position in the leg stands for them.
  std::vector<std::vector<fuse::Ranked>> ranked(3);
  for (std::size_t leg = 0; leg < 3; ++leg) {
    for (std::size_t g : legs[leg]) {
      if (members[g].empty()) continue;
      std::int64_t newest = members[g].front().modified_at;
      for (const auto& it : members[g]) newest = std::max(newest, it.modified_at);
      ranked[leg].push_back({static_cast<std::int64_t>(g), newest});
    }
  }
  laps.lap("取条目");

  const auto terms = terms_of(parsed.text);
  auto fused = fuse::fuse(ranked, now);
  // A group's tier is the best name match among its members' titles.
  std::vector<std::uint8_t> tier(groups.size(), 0);
  for (const auto& [g, score] : fused)
    for (const auto& it : members[static_cast<std::size_t>(g)])
      tier[static_cast<std::size_t>(g)] =
          std::max(tier[static_cast<std::size_t>(g)], name_match(it.title, terms));
  // The sort is stable, so the fused order survives within a tier: A, B, C, D with tiers 0, 2, 0,
  // 2 become B, D, A, C.
  std::stable_sort(fused.begin(), fused.end(), [&](const auto& a, const auto& b) {
    return tier[static_cast<std::size_t>(a.first)] > tier[static_cast<std::size_t>(b.first)];
  });

  const auto in_leg = [&](std::size_t leg, std::size_t g) {
    return std::find(legs[leg].begin(), legs[leg].end(), g) != legs[leg].end();
  };
  // Presence is checked one group at a time in final order, so the work stops once `limit` hits
  // are made. Vanished items are cleaned up on the way, and a group with none left does not use up
  // a place.
  for (const auto& [gid, score] : fused) {
    const auto g = static_cast<std::size_t>(gid);
    std::vector<std::int64_t> ids;
    for (const auto& it : members[g]) ids.push_back(it.id);
    auto checked = check_hits(*store, ids);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (auto c = cleanup(*store, checked->vanished); !c) return std::unexpected(std::move(c.error()));
    if (checked->present.empty()) continue;
    // A group found by several legs reports the most direct evidence: text before name, name
    // before meaning.
    const MatchReason matched = in_leg(1, g)   ? MatchReason::Text
                                : in_leg(0, g) ? MatchReason::Name
                                               : MatchReason::Meaning;
    auto h = hit(std::move(checked->present), groups[g].chunk, terms, matched, score, *kinds);
    if (!h) return std::unexpected(std::move(h.error()));
    hits.push_back(std::move(*h));
    if (hits.size() >= limit) break;
  }
  laps.lap("融合与摘要");
  tavo_platform::log::debug(kTarget, "搜索耗时",
                            {{"query", std::string(query_text)}, {"timings", laps.display()}});
  return hits;
}

}  // namespace tavo_core::search
