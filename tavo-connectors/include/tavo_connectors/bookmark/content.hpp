// The text the indexing pipeline stores for a bookmark item: a header (title, folder paths, host,
// address) so every bookmark is found by what its bookmark file says, followed, when page
// fetching is on, by the page's own text with its sections. A dead link is recorded in the item's
// extra member "link"; a page fetched later clears it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "tavo_connectors/bookmark/fetch.hpp"
#include "tavo_core/clock.hpp"
#include "tavo_core/extract/extractor.hpp"

namespace tavo_connectors::bookmark {

class BookmarkContent final : public tavo_core::extract::ContentProvider {
 public:
  // A fetcher is built only when `config.enabled`. `stop` is the service's shutdown flag (ends a
  // fetch under way); `network` is for tests only; `clock` stamps dead-link records.
  explicit BookmarkContent(const fetch::FetchConfig& config,
                           std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                           fetch::Network network = {},
                           tavo_core::clock::SharedClock clock = tavo_core::clock::shared_system_clock());

  // Nothing for items whose kind is not "bookmark". Otherwise a content ("text/plain" header only,
  // or "text/html" header, a blank line and the page text, sections shifted after the header) and
  // an extra patch: {} (no fetcher, or skipped), {"link": null} (a page came), or {"link": {status
  // "dead", code, reason, checked_at}}. Never an extraction error.
  std::optional<Provided> provide(const tavo_core::model::Item& item) const override;

  const fetch::Fetcher* fetcher() const { return fetcher_.get(); }

 private:
  std::unique_ptr<fetch::Fetcher> fetcher_;
  tavo_core::clock::SharedClock clock_;
};

}  // namespace tavo_connectors::bookmark
