// The request handlers: every request kind that the dispatcher (server.hpp) does not answer
// itself, put behind the socket protocol. Each runs on the calling connection's thread, reads the
// shared store and answers a response body or a protocol error; store failures are answered
// {"internal", the store error's text}.
//
// Handlers that need the index ("search", "similar", "read", "timeline", "tag") answer
// {"not_ready", "daemon 正在启动" / "daemon 正在退出", retryable} while the service starts or
// stops; every other kind is served in every state.
//
// Trust: the dispatcher tells whether the client is trusted; an untrusted client gets
// Config::sensitive with Config::sensitive_mode as its rule (client_rule), a trusted one an
// empty rule, to which nothing is sensitive.
//
// Path safety of the reports and the settings: "largest" never leaves the "fs" roots (a target is
// made canonical, links and ".." resolved, and must lie under a root); "set_roots" and
// "set_settings" refuse a canonical path that is not valid UTF-8, since the file can only hold
// its lossy text, which would name another folder after the restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/search/searcher.hpp"
#include "tavo_core/sensitive.hpp"
#include "tavo_core/store/item_tag.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_daemon/shared.hpp"
#include "tavo_ipc/envelope.hpp"

namespace tavo_daemon {

// The indexing progress at one moment: overall, and per source id.
struct ProgressSnapshot {
  tavo_ipc::LevelProgress overall;
  std::map<std::int64_t, tavo_ipc::LevelProgress> by_source;
};

// The snapshot, reused while the cached one is younger than 1.5 s; otherwise computed from the
// store's level histograms and cached. A failure leaves the cache as it was.
std::expected<std::shared_ptr<const ProgressSnapshot>, tavo_core::store::StoreError> progress(Shared& shared);

// Whether this process may read the home folder's protected folders. This platform guards no
// folders that way, so the answer is always undecided (none).
std::optional<bool> full_disk_access_probe(const std::filesystem::path& home);

namespace server {

using tavo_core::sensitive::Sensitive;
using tavo_ipc::IpcError;
using tavo_ipc::ResponseResult;

// The handler object installed into Shared::handler.
std::shared_ptr<RequestHandler> request_handler();

// The client's sensitive rule: none for a trusted client, else the configured folders and mode.
Sensitive client_rule(const Shared& shared, bool trusted);

// {"internal", the store error's display text, false}.
IpcError internal(const tavo_core::store::StoreError& error);
// "not_ready" while Starting or ShuttingDown; none in Reconciling and Ready.
std::optional<IpcError> not_ready(const Shared& shared);
// {"not_found", "item {id} 不存在或已删除", false}.
IpcError item_missing(std::int64_t id);
// The check run before the tag requests: an item inside a "deny" folder of the rule is refused
// {"access_denied", "敏感目录，已配置为拒绝读取"}; a missing item passes (the handler reports it).
std::optional<IpcError> not_denied(Shared& shared, std::int64_t item_id, const Sensitive& rule);

// "search": a blank query is "query 不能为空" (before the state check); the inclusive time range
// becomes [from, to + 1) (saturating); the limit is clamped to 1..50; the query embedder is used.
ResponseResult search(Shared& shared, const std::string& query, tavo_ipc::Filters filters,
                      std::uint32_t limit, Sensitive rule);
// "similar": an unknown item is "not_found"; the index embedder of the configured model is used.
ResponseResult similar(Shared& shared, std::int64_t item_id, std::uint32_t limit, Sensitive rule);
// The wire hit; a score that is not a finite number becomes 0.
tavo_ipc::Hit ipc_hit(tavo_core::search::Hit hit);

// "read": outline, section or a page of 8000 bytes of the full text, or a folder's listing.
ResponseResult read_item(Shared& shared, std::int64_t item_id, tavo_ipc::ReadLevel level,
                         std::optional<std::uint32_t> section, std::optional<std::uint32_t> page,
                         Sensitive rule);
// "locate": where an item lives; an offline item is "not_found". Served in every state.
ResponseResult locate(Shared& shared, std::int64_t item_id);
// The item summary of the "read", "timeline" and "dead_links" answers, with its tags and pages.
std::expected<tavo_ipc::ItemSummary, IpcError> summary(Shared& shared, const tavo_core::model::Item& item,
                                                       std::string source);
std::vector<tavo_ipc::TagInfo> tag_infos(std::vector<tavo_core::store::ItemTag> tags);

// "status": one snapshot of the whole service.
ResponseResult status(Shared& shared);

// "timeline": `to` must be later than `from`; [from, to + 1); limit 50 when absent, 1..500.
ResponseResult timeline(Shared& shared, std::int64_t from, std::int64_t to, tavo_ipc::Filters filters,
                        std::optional<std::uint32_t> limit, Sensitive rule);
// "largest": files (filtered, optionally inside one folder) or the children of the roots or of
// one folder, by size; never outside the "fs" roots. Limit 1..100.
ResponseResult largest(Shared& shared, bool folders, std::optional<std::string> path,
                       tavo_ipc::Filters filters, std::uint64_t min_size, std::uint32_t limit,
                       Sensitive rule);
// "file_duplicates": groups of byte-identical files, limit 1..100.
ResponseResult file_duplicates(Shared& shared, std::uint64_t min_size, std::uint32_t limit, Sensitive rule);

// The target of "largest" for a requested folder text, given the "fs" roots: the canonical
// folder when it lies under a root (component-wise), else none. A relative text is tried under
// each root in turn (the first existing directory wins); an absolute one is taken as it is.
// `outside` is set when the text named an existing folder outside every root.
std::optional<std::filesystem::path> resolve_folder(std::string_view text,
                                                    const std::vector<std::filesystem::path>& roots,
                                                    bool* outside = nullptr);

// "tag": blank names dropped ("tags 不能为空" when none is left), facet "custom" when absent,
// origin "ai"; the answer lists the item's tags afterwards.
ResponseResult tag(Shared& shared, std::int64_t item_id, std::vector<tavo_ipc::TagInput> tags);
// "confirm_tag" (confirm true) and "remove_tag": "not_found" with the store's text when the item
// carries no tag of that name.
ResponseResult change_tag(Shared& shared, std::int64_t item_id, const std::string& name, bool confirm);

// "sources": every "fs" source, and the other sources that hold items, with their progress.
ResponseResult sources(Shared& shared);
// "get_roots": the configured roots and the folders directly under the home folder.
ResponseResult get_roots(Shared& shared);
// The home folder, canonical when possible.
std::optional<std::filesystem::path> home_dir();
// The requested roots made canonical, sorted component-wise, repeats and roots inside other
// roots dropped (unless the platform rules leave them out of the outer root); or the error of
// the first unusable entry.
std::expected<std::vector<std::filesystem::path>, IpcError> normalize_roots(
    const std::vector<std::string>& roots);
// "set_roots": rewrites "roots" in config.toml and restarts the service.
ResponseResult set_roots(Shared& shared, std::vector<std::string> roots);

// "get_settings" and "set_settings" (rewrites five keys and restarts the service).
ResponseResult get_settings(Shared& shared);
ResponseResult set_settings(Shared& shared, tavo_ipc::Settings settings);

// "bookmark_dead_links" (at most 200, by title) and "bookmark_duplicates" (groups, places,
// titles and sources read in one snapshot).
ResponseResult bookmark_dead_links(Shared& shared);
ResponseResult bookmark_duplicates(Shared& shared);

}  // namespace server
}  // namespace tavo_daemon
