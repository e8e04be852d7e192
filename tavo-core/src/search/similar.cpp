// Items about the same thing as a given one: the mean of the stored vectors of its first 16
// chunks, its 200 nearest chunks, and the items that own them, closest first. Nothing is embedded.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "tavo_core/search/searcher.hpp"

namespace tavo_core::search {

// Loads the item's stored vectors, finds near chunks, maps them to items and keeps one candidate
// per item. An unknown item, no current model, no content hash or no stored vector gives an empty
// list, not an error.
std::expected<std::vector<Hit>, StoreError> Searcher::similar(std::int64_t id, std::size_t limit) const {
  std::vector<Hit> hits;
  auto item = store->get(id);
  if (!item) return std::unexpected(std::move(item.error()));
  // An item the policy denies is not there for this reader: nothing about it, not even its
  // neighbours, is given away.
  if (!*item || sensitive.denies_uri((*item)->uri)) return hits;
  auto model = store->current_model();
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model || !(*item)->content_hash) return hits;
  auto chunks = store->chunks_for(*(*item)->content_hash, store::SeqRange{0, 16});
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<float> sum;
  bool any = false;
  for (const auto& c : *chunks) {
    auto v = store->get_vector(**model, c.id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) continue;
    // The first vector found sets the dimension; chunks without a vector are skipped.
    if (!any) sum.assign((*v)->size(), 0.0f);
    any = true;
    for (std::size_t i = 0; i < std::min(sum.size(), (*v)->size()); ++i) sum[i] += (**v)[i];
  }
  if (!any) return hits;
  double norm = 0;
  for (float x : sum) norm += static_cast<double>(x) * x;
  // Scaling the sum to unit length gives the same direction as the mean, so no division by the
  // count is needed: (1, 0) and (0, 1) sum to (1, 1) and become about (0.707, 0.707). The floor
  // avoids dividing by zero when vectors cancel out.
  const float scale = std::max(static_cast<float>(std::sqrt(norm)), 1.1920929e-7f);
  for (float& x : sum) x /= scale;

  auto near = store->knn(**model, sum, 200);
  if (!near) return std::unexpected(std::move(near.error()));
  // The owner rows carry no distance, so it is kept here by chunk id.
  std::unordered_map<std::int64_t, float> distance;
  std::vector<std::int64_t> ids;
  for (const auto& [chunk, d] : *near) {
    distance.emplace(chunk, d);
    ids.push_back(chunk);
  }
  auto owners = store->chunk_owners(ids);
  if (!owners) return std::unexpected(std::move(owners.error()));
  auto kinds = source_kinds(*store);
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  struct Candidate {
    float distance;
    model::Item item;
    std::int64_t chunk;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::int64_t, std::size_t> at;  // item id → candidate index
  for (const auto& [chunk, hash] : *owners) {
    const float d = distance[chunk];
    auto items = store->items_by_hash(hash);
    if (!items) return std::unexpected(std::move(items.error()));
    for (auto& it : *items) {
      // Only the given item is left out by id; another item with the same content hash remains a
      // candidate.
      if (it.id == id || it.index_level < 2 || sensitive.denies_uri(it.uri)) continue;
      if (auto f = at.find(it.id); f != at.end()) {
        // An item may own several near chunks. The closest sets both its distance and its snippet
        // chunk: 0.4 followed by 0.3 leaves 0.3.
        if (d < candidates[f->second].distance) {
          candidates[f->second].distance = d;
          candidates[f->second].chunk = chunk;
        }
      } else {
        at.emplace(it.id, candidates.size());
        candidates.push_back({d, std::move(it), chunk});
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // strong_order ranks NaN too, which keeps the comparison valid for std::sort; equal distances
    // fall back to the id for a repeatable order.
    if (std::strong_order(a.distance, b.distance) != 0) return std::strong_order(a.distance, b.distance) < 0;
    return a.item.id < b.item.id;
  });
  for (auto& c : candidates) {
    if (hits.size() >= limit) break;
    auto there = still_there(c.item.id);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) continue;
    // The score grows as distance shrinks: 0.25 becomes 0.75.
    auto h = hit({std::move(c.item)}, c.chunk, {}, MatchReason::Meaning, 1.0f - c.distance, *kinds);
    if (!h) return std::unexpected(std::move(h.error()));
    hits.push_back(std::move(*h));
  }
  return hits;
}

}  // namespace tavo_core::search
