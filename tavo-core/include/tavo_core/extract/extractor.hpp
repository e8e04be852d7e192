// How the pipeline obtains content: Extractor for local files (run through extract_isolated),
// ContentProvider for items that are not local files. Bytes of files are passed around as
// std::string_view; they need not be text.
//
// The isolation boundary. Plain text, Markdown and source code are handled by our own code in
// the calling process. The third-party parsers (PDF, ZIP, XML, MIME) run in an extraction worker
// process (see sandbox.hpp): a parser fault there is a dead child, reported as Crashed with the
// signal's name, and a time-out kills the child, so nothing keeps running after either.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "tavo_core/extract/content.hpp"
#include "tavo_core/model/item.hpp"

namespace tavo_core::extract {

class ExtractSandbox;

// One operation, usable from several threads at once.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual ExtractResult extract(const std::filesystem::path& path, const ExtractLimits& limits) const = 0;
};

// The extractor the system uses: extract_file with the same path and limits. With a sandbox the
// native formats go through its worker processes; without one (tests, the worker itself) every
// format runs in this process.
class DefaultExtractor final : public Extractor {
 public:
  DefaultExtractor() = default;
  explicit DefaultExtractor(std::shared_ptr<ExtractSandbox> sandbox) : sandbox_(std::move(sandbox)) {}
  ExtractResult extract(const std::filesystem::path& path, const ExtractLimits& limits) const override;

 private:
  std::shared_ptr<ExtractSandbox> sandbox_;
};

// For items whose URI does not name a local file (bookmarks). The pipeline calls it directly on
// its worker thread, without isolation or time limit.
class ContentProvider {
 public:
  struct Provided {
    ExtractResult outcome;
    // Merged into the item's extra when not empty, whatever the outcome.
    nlohmann::json extra_patch = nlohmann::json::object();
  };
  virtual ~ContentProvider() = default;
  // Nothing when this provider does not serve the item.
  virtual std::optional<Provided> provide(const model::Item& item) const = 0;
};

// Runs extractor->extract on a thread of its own ("tavo-extract", kept for the calling thread's
// next files until one overruns) and waits at most limits.timeout. A late result is dropped; a
// time-out logs the warning "抽取超时" (fields path and timeout) and gives TimedOut; an exception
// escaping the extractor gives Crashed with its what() text, or "未知 panic" when it carries none;
// a thread that cannot be started gives Io.
ExtractResult extract_isolated(std::shared_ptr<const Extractor> extractor, const std::filesystem::path& path,
                               const ExtractLimits& limits);

// Opens the file without following a symbolic link (a link gives Io), reads its head, decides
// the route (route.hpp), refuses it above limits.max_bytes (a file of exactly max_bytes is
// extracted), reads the rest once and hands the bytes to the route's extractor. With a sandbox,
// native routes run in a worker process that reads the already open file.
ExtractResult extract_file(const std::filesystem::path& path, const ExtractLimits& limits,
                           ExtractSandbox* sandbox = nullptr);

}  // namespace tavo_core::extract
