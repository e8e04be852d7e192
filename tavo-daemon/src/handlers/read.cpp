// "read", "locate" and the item summary that several answers carry.
#include "tavo_core/search/read.hpp"

#include "tavo_daemon/handlers.hpp"

namespace tavo_daemon::server {

namespace rd = tavo_core::search::read;
namespace ct = tavo_ipc::content;

namespace {

// Reads one item through the core reader under the client's rule and turns the outcome into its
// wire form, with one ToWire overload for each kind of content. read_item checks readiness, builds
// the policy, maps a refusal to an error, then joins the item's summary with the converted
// content. summary also serves the timeline entries, and locate answers straight from the stored
// row without opening any content. The conversions move strings out of the engine's result, so
// that result is spent afterwards.
struct ToWire {
  tavo_ipc::ReadContent operator()(rd::Outline& o) const {
    ct::Outline w;
    for (auto& s : o.sections)
      w.sections.push_back({s.index, std::move(s.title), s.level, std::move(s.first_line)});
    return w;
  }
  tavo_ipc::ReadContent operator()(rd::SectionText& s) const {
    return ct::Section{std::move(s.title), std::move(s.text)};
  }
  tavo_ipc::ReadContent operator()(rd::Full& f) const {
    return ct::Full{std::move(f.text), f.page, f.next_page};
  }
  tavo_ipc::ReadContent operator()(rd::Restricted& r) const { return ct::Restricted{std::move(r.reason)}; }
  tavo_ipc::ReadContent operator()(rd::MetadataOnly&) const { return ct::MetadataOnly{}; }
  tavo_ipc::ReadContent operator()(rd::Listing& l) const {
    ct::Listing w;
    for (auto& e : l.entries) w.entries.push_back({std::move(e.name), std::move(e.kind), e.item_id, e.size});
    w.total = l.total;
    w.truncated = l.truncated;
    return w;
  }
};

}  // namespace

std::vector<tavo_ipc::TagInfo> tag_infos(std::vector<tavo_core::store::ItemTag> tags) {
  std::vector<tavo_ipc::TagInfo> out;
  out.reserve(tags.size());
  for (auto& t : tags)
    out.push_back({std::move(t.name), std::move(t.facet), std::move(t.origin), t.confirmed});
  return out;
}

// Copies the fields because item is const, then asks the store for tags and, where there is a
// content hash, pages. If either lookup fails the whole summary fails, so a caller never gets one
// with silently missing tags.
std::expected<tavo_ipc::ItemSummary, IpcError> summary(Shared& shared, const tavo_core::model::Item& item,
                                                       std::string source) {
  using tavo_core::model::ItemState;
  tavo_ipc::ItemSummary s;
  s.item_id = item.id;
  s.title = item.title;
  s.uri = item.uri;
  s.kind = item.kind;
  s.source = std::move(source);
  s.modified_at = item.modified_at;
  s.index_level = item.index_level;
  // Both conditions are needed: an item at level 0 whose state is Ok is not name only. A
  // cloud-only item at level 0 sets this flag and the next one.
  s.name_only = item.index_level == 0 && item.state != ItemState::Ok;
  s.cloud_only = item.state == ItemState::CloudOnly;
  // A negative size becomes 0. Cast directly, -1 would turn into 18446744073709551615.
  s.size = item.size < 0 ? 0 : static_cast<std::uint64_t>(item.size);
  auto tags = shared.store.tags_for(item.id);
  if (!tags) return std::unexpected(internal(tags.error()));
  s.tags = tag_infos(std::move(*tags));
  // Without a content hash there is nothing to look pages up by, so the field keeps its default.
  if (item.content_hash) {
    auto pages = shared.store.content_pages(*item.content_hash);
    if (!pages) return std::unexpected(internal(pages.error()));
    s.pages = *pages;
  }
  return s;
}

ResponseResult read_item(Shared& shared, std::int64_t item_id, tavo_ipc::ReadLevel level,
                         std::optional<std::uint32_t> section, std::optional<std::uint32_t> page,
                         Sensitive rule) {
  if (auto refused = not_ready(shared)) return *refused;
  rd::ReadPolicy policy;
  policy.sensitive = tavo_core::search::FolderPolicy::from(std::move(rule));
  policy.exclude = shared.rules;
  policy.page_bytes = 8000;
  // The level is cast by number, so the wire and engine ReadLevel enums must list the same values
  // in the same order. A level added to one has to be added to the other.
  auto result = rd::read(shared.store, item_id, static_cast<rd::ReadLevel>(level), section, page, policy);
  if (!result) {
    // Needs an overload for each error alternative, otherwise the visit doesn't compile. It
    // carries the id because NotFound is answered with the number the client asked for.
    struct Refusal {
      std::int64_t id;
      IpcError operator()(const tavo_core::store::StoreError& e) const { return internal(e); }
      IpcError operator()(const rd::NotFound&) const { return item_missing(id); }
      IpcError operator()(const rd::Denied&) const {
        return IpcError::make("access_denied", "敏感目录，已配置为拒绝读取", false);
      }
      IpcError operator()(const rd::Invalid& i) const {
        return IpcError::make("invalid_request", i.message, false);
      }
    };
    return std::visit(Refusal{item_id}, result.error());
  }
  std::string source;
  // A failed or empty source lookup is tolerated: the answer then carries an empty source name
  // instead of an error, unlike the lookups inside summary.
  if (auto src = shared.store.get_source(result->item.source_id); src && *src) source = (*src)->kind;
  auto item = summary(shared, result->item, std::move(source));
  if (!item) return item.error();
  return tavo_ipc::response::Read{std::move(*item), std::visit(ToWire{}, result->content),
                                  result->restricted};
}

ResponseResult locate(Shared& shared, std::int64_t item_id) {
  auto item = shared.store.get(item_id);
  if (!item) return internal(item.error());
  // An offline item gets the same answer as an absent one.
  if (!*item || (*item)->state == tavo_core::model::ItemState::Offline) return item_missing(item_id);
  return tavo_ipc::response::Located{(*item)->id, std::move((*item)->uri), std::move((*item)->title),
                                     std::move((*item)->kind)};
}

}  // namespace tavo_daemon::server
