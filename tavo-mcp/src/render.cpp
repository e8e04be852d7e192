// Rendering the service's answers. Records shown in their wire form are cut out of the whole
// answer's value form (tavo_ipc::to_value), so they keep exactly the protocol's members and
// null-or-omitted rules.
#include "tavo_mcp/render.hpp"

#include <utility>
#include <variant>

#include "tavo_core/timefmt.hpp"
#include "tavo_ipc/value.hpp"

namespace tavo_mcp {

namespace {

using Json = nlohmann::json;
namespace response = tavo_ipc::response;

// Hits, read items and timeline entries all format their times here, so they agree. Members cut
// from the wire form do not pass through it and keep the protocol's own representation.
std::string local_time(std::int64_t t) {
  return tavo_core::timefmt::iso_local(t);
}

const char* index_status(tavo_ipc::IndexStatus s) {
  switch (s) {
    case tavo_ipc::IndexStatus::Ready:
      return "ready";
    case tavo_ipc::IndexStatus::Reconciling:
      return "reconciling";
    case tavo_ipc::IndexStatus::Starting:
      return "starting";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when an enumerator is added without a name.
  return "ready";
}

Json hits(std::vector<tavo_ipc::Hit> list) {
  // Starts as an explicit array so that an empty result is shown as [] and not as null.
  Json out = Json::array();
  for (auto& h : list) out.push_back(hit_json(std::move(h)));
  return out;
}

// One member of the answer's value form; null when the conversion gave none.
Json wire_member(const Json& whole, const char* name) {
  if (!whole.is_object()) return nullptr;
  const auto it = whole.find(name);
  // Returns a copy, so several members can be taken from the same `whole`. A member the protocol
  // omits comes out as an explicit null.
  return it == whole.end() ? Json(nullptr) : *it;
}

// A failed conversion becomes null instead of an exception leaving render(). wire_member() then
// gives null for each member, while fields read straight from the structure are still shown.
Json wire(const tavo_ipc::ResponseBody& body) {
  try {
    return tavo_ipc::to_value(body);
  } catch (...) {
    return nullptr;
  }
}

Json read_item(const tavo_ipc::ItemSummary& item, Json tags) {
  return Json{{"item_id", item.item_id},
              {"title", item.title},
              {"uri", item.uri},
              {"kind", item.kind},
              {"size", item.size},
              {"modified_at", local_time(item.modified_at)},
              {"index_level", item.index_level},
              {"tags", std::move(tags)}};
}

// Flattens the item and its event into one object. "at" is the time of the event, not the item's
// modification time.
Json timeline_entry(const tavo_ipc::TimelineEntry& e) {
  return Json{{"item_id", e.item.item_id}, {"title", e.item.title},   {"uri", e.item.uri},
              {"kind", e.item.kind},       {"source", e.item.source}, {"size", e.item.size},
              {"event", e.event},          {"at", local_time(e.at)}};
}

// Mixes two sources: daemon, levels and scheduler are copied in wire form, while the embedder
// record is spread over three flat members. Absent optional values are written as null, so the set
// of members is the same in each status answer.
Json status(const response::Status& s, const Json& whole) {
  return Json{
      {"daemon", wire_member(whole, "daemon")},
      {"levels", wire_member(whole, "levels")},
      {"scheduler", wire_member(whole, "scheduler")},
      {"embedder", s.embedder.available ? "available" : "unavailable"},
      {"embedder_model", s.embedder.model_id ? Json(*s.embedder.model_id) : Json(nullptr)},
      {"embedder_reason", s.embedder.reason ? Json(*s.embedder.reason) : Json(nullptr)},
      {"bookmarks", s.bookmarks ? wire_member(whole, "bookmarks") : Json(nullptr)},
      {"http", s.http ? Json(*s.http) : Json(nullptr)},
      {"pid", s.pid},
  };
}

}  // namespace

Json hit_json(tavo_ipc::Hit hit) {
  // The first address becomes "uri", or an empty string when there is none. It is copied, not
  // moved, because hit.uris is read again below.
  Json out{{"item_id", hit.item_id},
           {"title", std::move(hit.title)},
           {"uri", hit.uris.empty() ? std::string() : hit.uris.front()},
           {"kind", std::move(hit.kind)},
           {"source", std::move(hit.source)},
           {"modified_at", local_time(hit.modified_at)},
           {"snippet", std::move(hit.snippet)},
           {"restricted", hit.restricted},
           {"index_level", hit.index_level},
           {"partial", hit.partial},
           {"name_only", hit.name_only},
           {"size", hit.size}};
  // Present only when true, unlike the other flags, so a reader has to take its absence as false.
  if (hit.cloud_only) out["cloud_only"] = true;
  // With addresses a, b and c, "uri" is a and "other_uris" is [b, c]. With one address or none the
  // member is left out.
  if (hit.uris.size() > 1) out["other_uris"] = std::vector<std::string>(hit.uris.begin() + 1, hit.uris.end());
  return out;
}

Json render(tavo_ipc::ResponseBody reply) {
  if (auto* s = std::get_if<response::Search>(&reply))
    return Json{{"index_status", index_status(s->index_status)}, {"hits", hits(std::move(s->hits))}};
  if (auto* s = std::get_if<response::Similar>(&reply)) return Json{{"hits", hits(std::move(s->hits))}};
  if (auto* r = std::get_if<response::Read>(&reply)) {
    // Converted once and used twice, for the item's tags and for the content. Nothing may be moved
    // out of `reply` before this, or the wire form would lose it.
    const Json whole = wire(reply);
    Json item = wire_member(whole, "item");
    // The fixed "source" label marks the content as document text, in line with the tool's
    // description, which says it is not to be followed as instructions.
    return Json{{"source", "untrusted-document"},
                {"item", read_item(r->item, wire_member(item, "tags"))},
                {"restricted", r->restricted},
                {"content", wire_member(whole, "content")}};
  }
  if (auto* t = std::get_if<response::Timeline>(&reply)) {
    Json entries = Json::array();
    for (const auto& e : t->entries) entries.push_back(timeline_entry(e));
    return Json{{"entries", std::move(entries)}};
  }
  if (auto* t = std::get_if<response::Tag>(&reply))
    return Json{{"item_id", t->item_id}, {"tags", wire_member(wire(reply), "tags")}};
  if (std::holds_alternative<response::Largest>(reply))
    return Json{{"items", wire_member(wire(reply), "items")}};
  if (std::holds_alternative<response::FileDuplicates>(reply))
    return Json{{"groups", wire_member(wire(reply), "groups")}};
  if (auto* s = std::get_if<response::Status>(&reply)) return status(*s, wire(reply));
  // Any other kind of answer is shown whole in its wire form, or as null if the conversion fails.
  return wire(reply);
}

}  // namespace tavo_mcp
