// The answer to "read": the item's summary, what was read of it, and whether a rule limited
// what this client sees. `ItemSummary` and `TagInfo` are shared with the "timeline", "tag" and
// "dead_links" answers.
//
// `ReadContent` is a second tagged union, tagged by "level" instead of "type"; unlike the
// message unions its tag may also be given as the kind's index 0..5.
//
// "pages" is the one member here that is left out when absent (a page count of 0 is written);
// every other member is always written, "next_page" and a listing entry's "item_id" as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tavo_ipc/describe.hpp"

namespace tavo_ipc {

struct TagInfo {
  std::string name;
  std::string facet;
  std::string origin;  // tags attached by a "tag" request carry "ai"
  bool confirmed = false;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

struct ItemSummary {
  std::int64_t item_id = 0;
  std::string title;
  std::string uri;
  std::string kind;
  std::string source;  // "fs" or "bookmark"
  std::int64_t modified_at = 0;
  std::uint8_t index_level = 0;
  bool name_only = false;
  bool cloud_only = false;
  std::uint64_t size = 0;
  std::vector<TagInfo> tags;
  std::optional<std::uint32_t> pages;  // recorded page count of paged formats
  friend bool operator==(const ItemSummary&, const ItemSummary&) = default;
};

// One entry of an outline; a "read" at level "section" names the section by `index`.
struct SectionSummary {
  std::uint32_t index = 0;
  std::string title;
  std::uint8_t level = 0;  // heading depth, 1 at the top
  std::string first_line;
  friend bool operator==(const SectionSummary&, const SectionSummary&) = default;
};

// One entry of a folder listing.
struct ListingEntry {
  std::string name;
  std::string kind;                     // "folder" for a sub-folder
  std::optional<std::int64_t> item_id;  // absent when the index does not hold the entry
  std::uint64_t size = 0;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::content {

struct Outline {
  std::vector<SectionSummary> sections;
  friend bool operator==(const Outline&, const Outline&) = default;
};

struct Section {
  std::string title;
  std::string text;
  friend bool operator==(const Section&, const Section&) = default;
};

// One page of the whole text; pages count from 0 as the request's "page" does.
struct Full {
  std::string text;
  std::uint32_t page = 0;
  std::optional<std::uint32_t> next_page;  // absent on the last page
  friend bool operator==(const Full&, const Full&) = default;
};

// The content is withheld; `reason` tells the user why.
struct Restricted {
  std::string reason;
  friend bool operator==(const Restricted&, const Restricted&) = default;
};

// No content, only the item's summary.
struct MetadataOnly {
  friend bool operator==(const MetadataOnly&, const MetadataOnly&) = default;
};

// A folder's entries; `truncated` when `entries` holds fewer than `total`.
struct Listing {
  std::vector<ListingEntry> entries;
  std::uint32_t total = 0;
  bool truncated = false;
  friend bool operator==(const Listing&, const Listing&) = default;
};

}  // namespace tavo_ipc::content

namespace tavo_ipc {

// What was read of an item, by kind; the order is the kinds' index order.
using ReadContentKinds = std::variant<content::Outline, content::Section, content::Full, content::Restricted,
                                      content::MetadataOnly, content::Listing>;

struct ReadContent : ReadContentKinds {
  using Kinds = ReadContentKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  ReadContent() = default;
  friend bool operator==(const ReadContent&, const ReadContent&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::response {

// "read"
struct Read {
  ItemSummary item;
  ReadContent content;
  bool restricted = false;  // a sensitive-folder or secret-file rule limits what is shown
  friend bool operator==(const Read&, const Read&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc::json {

template <>
struct Describe<TagInfo> {
  static constexpr std::string_view name = "struct TagInfo";
  static constexpr auto members =
      std::make_tuple(required("name", &TagInfo::name), required("facet", &TagInfo::facet),
                      required("origin", &TagInfo::origin), required("confirmed", &TagInfo::confirmed));
};

template <>
struct Describe<ItemSummary> {
  static constexpr std::string_view name = "struct ItemSummary";
  static constexpr auto members = std::make_tuple(
      required("item_id", &ItemSummary::item_id), required("title", &ItemSummary::title),
      required("uri", &ItemSummary::uri), required("kind", &ItemSummary::kind),
      required("source", &ItemSummary::source), required("modified_at", &ItemSummary::modified_at),
      required("index_level", &ItemSummary::index_level), defaulted("name_only", &ItemSummary::name_only),
      defaulted("cloud_only", &ItemSummary::cloud_only), defaulted("size", &ItemSummary::size),
      defaulted("tags", &ItemSummary::tags), left_out("pages", &ItemSummary::pages, Tail::MayBeMissing));
};

template <>
struct Describe<SectionSummary> {
  static constexpr std::string_view name = "struct SectionSummary";
  static constexpr auto members =
      std::make_tuple(required("index", &SectionSummary::index), required("title", &SectionSummary::title),
                      required("level", &SectionSummary::level), required("first_line", &SectionSummary::first_line));
};

template <>
struct Describe<ListingEntry> {
  static constexpr std::string_view name = "struct ListingEntry";
  static constexpr auto members =
      std::make_tuple(required("name", &ListingEntry::name), required("kind", &ListingEntry::kind),
                      nullable("item_id", &ListingEntry::item_id, Tail::MayBeMissing),
                      defaulted("size", &ListingEntry::size));
};

template <>
struct Describe<content::Outline> {
  static constexpr std::string_view tag = "outline";
  static constexpr std::string_view name = "struct variant ReadContent::Outline";
  static constexpr auto members = std::make_tuple(required("sections", &content::Outline::sections));
};

template <>
struct Describe<content::Section> {
  static constexpr std::string_view tag = "section";
  static constexpr std::string_view name = "struct variant ReadContent::Section";
  static constexpr auto members =
      std::make_tuple(required("title", &content::Section::title), required("text", &content::Section::text));
};

template <>
struct Describe<content::Full> {
  static constexpr std::string_view tag = "full";
  static constexpr std::string_view name = "struct variant ReadContent::Full";
  // "next_page" may be missing from an object but needs its element in the array form.
  static constexpr auto members =
      std::make_tuple(required("text", &content::Full::text), required("page", &content::Full::page),
                      nullable("next_page", &content::Full::next_page));
};

template <>
struct Describe<content::Restricted> {
  static constexpr std::string_view tag = "restricted";
  static constexpr std::string_view name = "struct variant ReadContent::Restricted";
  static constexpr auto members = std::make_tuple(required("reason", &content::Restricted::reason));
};

template <>
struct Describe<content::MetadataOnly> {
  static constexpr std::string_view tag = "metadata_only";
  static constexpr std::string_view name = "unit variant ReadContent::MetadataOnly";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<content::Listing> {
  static constexpr std::string_view tag = "listing";
  static constexpr std::string_view name = "struct variant ReadContent::Listing";
  static constexpr auto members =
      std::make_tuple(required("entries", &content::Listing::entries), required("total", &content::Listing::total),
                      required("truncated", &content::Listing::truncated));
};

template <>
struct DescribeUnion<ReadContent> {
  static constexpr std::string_view expected = "internally tagged enum ReadContent";
  static constexpr UnionTag tag{"level", true};  // "level" 0..5 selects the kind by its index
};

template <>
struct Codec<ReadContent> {
  static constexpr std::string_view expected = DescribeUnion<ReadContent>::expected;
  static void write(Writer& w, const ReadContent& v) { write_union(w, v); }
  static bool read(Reader& r, ReadContent& v) { return read_union(r, v); }
};

template <>
struct Describe<response::Read> {
  static constexpr std::string_view tag = "read";
  static constexpr std::string_view name = "struct variant ResponseBody::Read";
  static constexpr auto members =
      std::make_tuple(required("item", &response::Read::item), required("content", &response::Read::content),
                      defaulted("restricted", &response::Read::restricted));
};

}  // namespace tavo_ipc::json
