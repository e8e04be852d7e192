// Reading one indexed item at the depth a reader asks for: the outline of its sections with a
// first sentence each, the text of one section, or the full text in pages of about `page_bytes`.
// A folder is answered with a listing of its entries from disk. Only what indexing stored is read;
// the document itself is never opened.
//
// Order of the checks, which decides what a refused reader can learn: the item and its state come
// from the index; then, before the file system is consulted at all, a "deny" sensitive folder
// answers Denied (so a denied reader cannot tell whether the file exists or what it is); then the
// file's own metadata (links not followed: a link to a folder is not a folder); then the
// secret-file rule, the "outline" restriction, folders, and the stored text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo_core/model/item.hpp"
#include "tavo_core/search/policy.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_core::search::read {

using store::StoreError;
using Store = store::sqlite::SqliteStore;

// Filled by the caller for each request.
struct ReadPolicy {
  FolderPolicy sensitive;                                     // the request's sensitive folders and mode
  std::optional<tavo_platform::rules::ExcludeRules> exclude;  // marks secret-bearing files
  std::size_t page_bytes = 8000;                              // page size of a full read
};

enum class ReadLevel : std::uint8_t { Outline = 0, Section = 1, Full = 2 };

struct SectionSummary {
  std::uint32_t index = 0;
  std::string title;
  std::uint8_t level = 1;
  std::string first_line;
};

struct ListingEntry {
  std::string name;
  std::string kind;
  std::optional<std::int64_t> item_id;
  std::uint64_t size = 0;
};

struct Outline {
  std::vector<SectionSummary> sections;
};
struct SectionText {
  std::string title;
  std::string text;
};
struct Full {
  std::string text;
  std::uint32_t page = 0;
  std::optional<std::uint32_t> next_page;
};
struct Restricted {
  std::string reason;
};
struct MetadataOnly {};
struct Listing {
  std::vector<ListingEntry> entries;
  std::uint32_t total = 0;  // entries before the cut at 200
  bool truncated = false;
};
using ReadContent = std::variant<Outline, SectionText, Full, Restricted, MetadataOnly, Listing>;

struct ReadResult {
  model::Item item;
  ReadContent content;
  bool restricted = false;  // "outline" sensitive folder, or text withheld as a secret file
};

struct NotFound {};
struct Denied {};
struct Invalid {
  std::string message;
};
using ReadError = std::variant<StoreError, NotFound, Denied, Invalid>;

// The reason given for a secret-bearing file.
inline constexpr std::string_view kSecretReason = "该类文件（密钥、凭据等）不返回内容";

std::expected<ReadResult, ReadError> read(const Store& store, std::int64_t id, ReadLevel level,
                                          std::optional<std::uint32_t> section,
                                          std::optional<std::uint32_t> page, const ReadPolicy& policy);

// The entries of a folder on disk: no hidden names, no links, nothing excluded or denied; folders
// first, then by lower-cased name; at most 200. A folder that cannot be listed gives an empty
// listing.
std::expected<Listing, StoreError> list_folder(const Store& store, std::int64_t source_id,
                                               const std::filesystem::path& path, const ReadPolicy& policy);

// The summary line of a section: its first line that is neither the title repeated nor a heading,
// up to the first sentence end ('.' only past 20 bytes) or 120 characters.
std::string first_sentence(std::string_view text, std::string_view title);

}  // namespace tavo_core::search::read
