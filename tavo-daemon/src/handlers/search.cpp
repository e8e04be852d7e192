// "search" and "similar": a searcher built for the one request over the shared store.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common.hpp"
#include "tavo_core/clock.hpp"
#include "tavo_core/timefmt.hpp"
#include "tavo_daemon/handlers.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::server {

namespace search_ns = tavo_core::search;

namespace {

// Runs text and similarity queries by building a short-lived Searcher from the shared store, the
// client's folder policy and an embedder, then converting its hits to the wire form. A query made
// only of white space is refused before any engine work. engine_filters and ipc_hit are the two
// translation points, one for each direction, and the reports use the former too. Both requests
// share the same limit range and turn a store failure into an internal error.
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // next_code_point advances i, and nothing else in the loop does. Decoding whole code points is
    // needed because spaces such as U+3000 take several bytes.
    const char32_t c = tavo_platform::utf8::next_code_point(text, i);
    // Unicode White_Space.
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                       (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                       c == 0x205F || c == 0x3000;
    if (!space) return false;
  }
  return true;
}

// Turns an inclusive end into an exclusive one: 99 becomes 100, so an item at 99 still matches.
// The largest value is returned unchanged, since adding to it would overflow a signed integer,
// which is undefined.
std::int64_t plus_one(std::int64_t t) {
  return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1;
}

search_ns::Searcher searcher(Shared& shared, Sensitive rule, std::shared_ptr<tavo_models::Embedder> embedder,
                             std::int32_t tz_offset) {
  search_ns::Searcher s;
  s.sensitive = search_ns::FolderPolicy::from(std::move(rule));
  // The store outlives every request: borrowed, not owned.
  s.store = std::shared_ptr<const search_ns::Store>(std::shared_ptr<void>(), &shared.store);
  s.clock = tavo_core::clock::shared_system_clock();
  s.embedder = std::move(embedder);
  s.tz_offset = tz_offset;
  return s;
}

std::vector<tavo_ipc::Hit> wire_hits(std::vector<search_ns::Hit> hits) {
  std::vector<tavo_ipc::Hit> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(ipc_hit(std::move(h)));
  return out;
}

}  // namespace

// Filters of a request, with the inclusive end of its time range made exclusive.
search_ns::Filters engine_filters(tavo_ipc::Filters f) {
  search_ns::Filters out;
  if (f.time) out.time = std::pair{f.time->first, plus_one(f.time->second)};
  out.kinds = std::move(f.kinds);
  out.exclude_kinds = std::move(f.exclude_kinds);
  out.sources = std::move(f.sources);
  out.tags = std::move(f.tags);
  out.path_prefix = std::move(f.path_prefix);
  return out;
}

tavo_ipc::Hit ipc_hit(search_ns::Hit h) {
  tavo_ipc::Hit w;
  w.item_id = h.item_id;
  w.title = std::move(h.title);
  w.uris = std::move(h.uris);
  w.kind = std::move(h.kind);
  w.source = std::move(h.source);
  w.modified_at = h.modified_at;
  w.snippet = std::move(h.snippet);
  w.restricted = h.restricted;
  w.index_level = h.index_level;
  w.partial = h.partial;
  w.name_only = h.name_only;
  w.cloud_only = h.cloud_only;
  w.size = h.size;
  // The wire form has no NaN or infinity (it would be written as null, which readers refuse).
  w.score = std::isfinite(h.score) ? h.score : 0.0f;
  // Cast by number, so the two match enums must keep the same values.
  w.matched = static_cast<tavo_ipc::MatchReason>(h.matched);
  w.section = h.section;
  return w;
}

ResponseResult search(Shared& shared, const std::string& query, tavo_ipc::Filters filters,
                      std::uint32_t limit, Sensitive rule) {
  // Comes before the readiness check, so a blank query is reported as invalid even while the
  // daemon is starting.
  if (blank(query)) return IpcError::make("invalid_request", "query 不能为空", false);
  if (auto refused = not_ready(shared)) return *refused;
  // A search is not held back during reconciling; the status sent with the hits tells the client
  // that the index was still being reconciled.
  const auto index_status = shared.state.load() == State::Reconciling ? tavo_ipc::IndexStatus::Reconciling
                                                                      : tavo_ipc::IndexStatus::Ready;
  const auto s =
      searcher(shared, std::move(rule), shared.query_embedder(), tavo_core::timefmt::local_offset());
  // A limit of 0 becomes 1 and 200 becomes 50.
  auto hits = s.search(query, engine_filters(std::move(filters)), clamp_limit(limit, 50));
  if (!hits) return internal(hits.error());
  return tavo_ipc::response::Search{wire_hits(std::move(*hits)), index_status};
}

ResponseResult similar(Shared& shared, std::int64_t item_id, std::uint32_t limit, Sensitive rule) {
  if (auto refused = not_ready(shared)) return *refused;
  auto item = shared.store.get(item_id);
  if (!item) return internal(item.error());
  // Looked up first so that an unknown id gives a not-found error instead of depending on what the
  // engine does with it.
  if (!*item) return item_missing(item_id);
  // There is no query text here, so the time zone offset is fixed at 0 rather than taken from the
  // local clock.
  const auto s = searcher(shared, std::move(rule), shared.embedder, 0);
  auto hits = s.similar(item_id, clamp_limit(limit, 50));
  if (!hits) return internal(hits.error());
  return tavo_ipc::response::Similar{wire_hits(std::move(*hits))};
}

}  // namespace tavo_daemon::server
