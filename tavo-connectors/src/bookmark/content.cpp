/*
 * Builds the text of a bookmark item: a header made from the bookmark itself, followed by the
 * fetched page when there is one. provide runs the fetcher and turns its outcome into a content
 * plus a JSON patch, whose "link" key records a dead link or is null after a page was received.
 * Without a page the header alone is the content.
 */
#include "tavo_connectors/bookmark/content.hpp"

#include "bookmark/log.hpp"
#include "bookmark/white_space.hpp"
#include "tavo_connectors/bookmark/address.hpp"
#include "tavo_connectors/bookmark/html.hpp"
#include "tavo_core/url.hpp"

namespace tavo_connectors::bookmark {

using tavo_core::extract::Content;
using tavo_core::extract::SectionSpan;

namespace {

// Puts the title first, then one line per non-empty folder path such as "Work / Tools", then the
// host and the full address. The address is added even when it does not parse; only the host line
// is left out.
std::string header_of(const tavo_core::model::Item& item) {
  std::string header = item.title;
  for (const auto& path : folders_of(item)) {
    if (path.empty()) continue;
    std::string line;
    for (const auto& name : path) line += (line.empty() ? "" : " / ") + name;
    header += "\n" + line;
  }
  auto u = tavo_core::url::parse(item.uri);
  if (u && u->host && !u->host->empty()) header += "\n" + *u->host;
  header += "\n" + item.uri;
  return header;
}

Content header_only(std::string header) {
  Content c;
  c.mime = "text/plain";
  c.text = std::move(header);
  c.extra = nullptr;
  return c;
}

}  // namespace

BookmarkContent::BookmarkContent(const fetch::FetchConfig& config,
                                 std::shared_ptr<const std::atomic<bool>> stop, fetch::Network network,
                                 tavo_core::clock::SharedClock clock)
    : clock_(std::move(clock)) {
  // A disabled config leaves fetcher_ null, which provide takes as the sign to return headers
  // without network access.
  if (config.enabled)
    fetcher_ = std::make_unique<fetch::Fetcher>(config, std::move(stop), std::move(network));
}

std::optional<BookmarkContent::Provided> BookmarkContent::provide(const tavo_core::model::Item& item) const {
  if (item.kind != "bookmark") return std::nullopt;
  std::string header = header_of(item);
  if (!fetcher_) return Provided{header_only(std::move(header)), nlohmann::json::object()};

  fetch::FetchOutcome outcome = fetcher_->fetch(item.uri);
  if (const auto* dead = std::get_if<fetch::Dead>(&outcome)) {
    log::debug("死链", {{"uri", address_for_log(item.uri)}, {"reason", dead->message}});
    nlohmann::json link = {{"status", "dead"},
                           {"code", dead->status ? nlohmann::json(*dead->status) : nlohmann::json(nullptr)},
                           {"reason", dead->message},
                           {"checked_at", clock_->now()}};
    return Provided{header_only(std::move(header)), nlohmann::json{{"link", std::move(link)}}};
  }
  if (const auto* skip = std::get_if<fetch::Skipped>(&outcome)) {
    log::debug("未抓取", {{"uri", address_for_log(item.uri)}, {"reason", skip->reason}});
    // The patch has no "link" key here, as a skipped fetch says nothing about whether the page is
    // alive.
    return Provided{header_only(std::move(header)), nlohmann::json::object()};
  }
  auto& page = std::get<fetch::Page>(outcome);
  nlohmann::json patch = {{"link", nullptr}};
  std::string body;
  std::vector<html::Section> sections;
  if (page.content_type == "text/html") {
    std::tie(body, sections) = html::html_to_text(page.text);
  } else {
    body = std::string(trim_white_space(page.text));
  }
  if (trim_white_space(body).empty()) return Provided{header_only(std::move(header)), std::move(patch)};
  const std::string prefix = header + "\n\n";
  Content c;
  c.mime = "text/html";
  c.text = prefix + body;
  c.extra = nullptr;
  for (auto& s : sections) {
    // Section offsets count from the start of the body, so they move by the prefix length: with a
    // 32-byte prefix, 0 to 12 becomes 32 to 44.
    c.sections.push_back(
        SectionSpan{s.start + prefix.size(), s.end + prefix.size(), s.level, std::move(s.title)});
  }
  return Provided{std::move(c), std::move(patch)};
}

}  // namespace tavo_connectors::bookmark
