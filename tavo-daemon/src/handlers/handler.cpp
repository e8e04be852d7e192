// The request handler object and what every handler shares: the client's sensitive rule, the
// state rule, the error shapes.
#include <fmt/format.h>

#include "tavo_daemon/handlers.hpp"

namespace tavo_daemon::server {

namespace rq = tavo_ipc::request;

namespace {

// Routes each decoded request to the free function that does its work: handle visits the request
// variant and overload resolution on answer picks the target by type. The object holds no state,
// so everything a handler needs arrives through Shared and the request. Kinds that search, list,
// read or tag items also get a Sensitive rule that client_rule builds from the trusted flag. The
// small functions after the class build that rule and the error replies that the other handlers
// reuse, which keeps refusals the same across them.
class Handlers final : public RequestHandler {
 public:
  ResponseResult handle(Shared& shared, bool trusted, tavo_ipc::RequestBody body) override {
    // r is a mutable reference into body, which this call owns by value, so the overloads may move
    // strings and filters out of it. The cast to the base type hands std::visit the plain variant.
    return std::visit([&](auto& r) { return answer(shared, trusted, r); },
                      static_cast<tavo_ipc::RequestKinds&>(body));
  }

 private:
  ResponseResult answer(Shared& s, bool trusted, rq::Search& r) {
    return search(s, r.query, std::move(r.filters), r.limit, client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::Similar& r) {
    return similar(s, r.item_id, r.limit, client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::Read& r) {
    return read_item(s, r.item_id, r.level, r.section, r.page, client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool, rq::Locate& r) { return locate(s, r.item_id); }
  ResponseResult answer(Shared& s, bool, rq::Status&) { return status(s); }
  ResponseResult answer(Shared& s, bool trusted, rq::Timeline& r) {
    return timeline(s, r.from, r.to, std::move(r.filters), r.limit, client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::Largest& r) {
    return largest(s, r.folders, std::move(r.path), std::move(r.filters), r.min_size, r.limit,
                   client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::FileDuplicates& r) {
    return file_duplicates(s, r.min_size, r.limit, client_rule(s, trusted));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::Tag& r) {
    // tag and change_tag take no rule, so the denial check has to happen here, before they can
    // change anything.
    if (auto refused = not_denied(s, r.item_id, client_rule(s, trusted))) return *refused;
    return tag(s, r.item_id, std::move(r.tags));
  }
  ResponseResult answer(Shared& s, bool trusted, rq::ConfirmTag& r) {
    if (auto refused = not_denied(s, r.item_id, client_rule(s, trusted))) return *refused;
    return change_tag(s, r.item_id, r.name, true);
  }
  ResponseResult answer(Shared& s, bool trusted, rq::RemoveTag& r) {
    if (auto refused = not_denied(s, r.item_id, client_rule(s, trusted))) return *refused;
    return change_tag(s, r.item_id, r.name, false);
  }
  ResponseResult answer(Shared& s, bool, rq::Sources&) { return sources(s); }
  ResponseResult answer(Shared& s, bool, rq::GetRoots&) { return get_roots(s); }
  ResponseResult answer(Shared& s, bool, rq::SetRoots& r) { return set_roots(s, std::move(r.roots)); }
  ResponseResult answer(Shared& s, bool, rq::GetSettings&) { return get_settings(s); }
  ResponseResult answer(Shared& s, bool, rq::SetSettings& r) {
    return set_settings(s, std::move(r.settings));
  }
  ResponseResult answer(Shared& s, bool, rq::BookmarkDeadLinks&) { return bookmark_dead_links(s); }
  ResponseResult answer(Shared& s, bool, rq::BookmarkDuplicates&) { return bookmark_duplicates(s); }
  // The kinds the dispatcher answers itself never arrive here.
  template <typename Other>
  ResponseResult answer(Shared& s, bool trusted, Other& r) {
    // Overload resolution prefers a non-template answer, so this is chosen only for a type without
    // its own overload. A request kind added later still compiles and ends up here until it gets
    // one. The request is wrapped into a RequestBody again because the fallback takes the whole
    // body.
    return unavailable_handler()->handle(s, trusted, tavo_ipc::RequestBody(std::move(r)));
  }
};

}  // namespace

std::shared_ptr<RequestHandler> request_handler() {
  return std::make_shared<Handlers>();
}

Sensitive client_rule(const Shared& shared, bool trusted) {
  // A trusted client gets the configured mode with an empty folder list, so no folder is
  // restricted for it.
  if (trusted) return Sensitive({}, shared.config.sensitive_mode);
  return Sensitive(shared.config.sensitive, shared.config.sensitive_mode);
}

IpcError internal(const tavo_core::store::StoreError& error) {
  return internal(error.message());
}

std::optional<IpcError> not_ready(const Shared& shared) {
  // Only Starting and ShuttingDown refuse. Reconciling and Ready fall to the default, so queries
  // are answered while the index is still being brought up to date.
  switch (shared.state.load()) {
    case State::Starting:
      return IpcError::make("not_ready", "daemon 正在启动", true);
    case State::ShuttingDown:
      return IpcError::make("not_ready", "daemon 正在退出", true);
    default:
      return std::nullopt;
  }
}

IpcError item_missing(std::int64_t id) {
  return IpcError::make("not_found", fmt::format("item {} 不存在或已删除", id), false);
}

std::optional<IpcError> not_denied(Shared& shared, std::int64_t item_id, const Sensitive& rule) {
  // Leaves before the store lookup when the rule can't deny: an outline mode never refuses here,
  // and neither does an empty folder list.
  if (rule.mode() != tavo_core::sensitive::SensitiveMode::Deny || rule.empty()) return std::nullopt;
  auto item = shared.store.get(item_id);
  if (!item) return internal(item.error());
  // A missing item is not refused here. The empty inner value skips the check, and the function
  // called next decides how to answer for it.
  if (*item && rule.denies_uri((*item)->uri))
    return IpcError::make("access_denied", "敏感目录，已配置为拒绝读取", false);
  return std::nullopt;
}

}  // namespace tavo_daemon::server
