// The member tables of the response union's kinds and of the records they carry (response.hpp
// and the headers it includes), and of the read content's union: names, rules and order, from
// which describe.hpp derives their writers, readers and value forms.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/describe.hpp"
#include "json/request_describe.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_ipc::json {

// These tables describe the replies, from the outer response union down to the records nested in
// it, and a second union for the content of a read item. Codec<ResponseBody> and
// Codec<ReadContent> are the two ways in; response_codec.cpp defines both by passing them to the
// generic union functions, which work from the tables. A read reply passes through both, since its
// "content" member is a union inside a union. The request tables are included first, and a type
// described there must not get a second table here, because a repeated specialization does not
// compile. The function below is the fallback that the table of Hit points to.
inline MatchReason default_match_reason() {
  return MatchReason::Name;
}

template <>
struct DescribeEnum<MatchReason> {
  // As in the request tables, a string is linked to its value by position alone, so this order has
  // to stay in step with the enum.
  static constexpr std::array<std::string_view, 3> names = {"text", "name", "meaning"};
};

// Shares three words with DaemonState further down, but in another order: "ready" is at position 0
// here and at position 2 there. The two arrays can't be swapped or merged without changing the
// meaning of values.
template <>
struct DescribeEnum<IndexStatus> {
  static constexpr std::array<std::string_view, 3> names = {"ready", "reconciling", "starting"};
};

template <>
struct Describe<Hit> {
  static constexpr std::string_view name = "struct Hit";
  // The defaulted keys can be left out of an object, so a hit without "matched" still reads, and
  // default_match_reason gives MatchReason::Name instead of the plain default the other members
  // get. Array positions are fixed: "score" is element 13 and required, so an array has to fill
  // the optional places before it, such as "partial" and "size". A new member belongs at the end,
  // where it moves none of the others.
  static constexpr auto members = std::make_tuple(
      required("item_id", &Hit::item_id), required("title", &Hit::title), required("uris", &Hit::uris),
      required("kind", &Hit::kind), required("source", &Hit::source),
      required("modified_at", &Hit::modified_at), required("snippet", &Hit::snippet),
      defaulted("restricted", &Hit::restricted), required("index_level", &Hit::index_level),
      defaulted("partial", &Hit::partial), defaulted("name_only", &Hit::name_only),
      defaulted("cloud_only", &Hit::cloud_only), defaulted("size", &Hit::size),
      required("score", &Hit::score), defaulted("matched", &Hit::matched, &default_match_reason),
      nullable("section", &Hit::section, Tail::MayBeMissing));
};

template <>
struct Describe<response::Search> {
  static constexpr std::string_view tag = "search";
  static constexpr std::string_view name = "struct variant ResponseBody::Search";
  // "index_status" is required, so a reader always learns the state of the index along with the
  // hits. The similar reply below has no such key.
  static constexpr auto members = std::make_tuple(required("hits", &response::Search::hits),
                                                  required("index_status", &response::Search::index_status));
};

template <>
struct Describe<response::Similar> {
  static constexpr std::string_view tag = "similar";
  static constexpr std::string_view name = "struct variant ResponseBody::Similar";
  static constexpr auto members = std::make_tuple(required("hits", &response::Similar::hits));
};

template <>
struct Describe<TagInfo> {
  static constexpr std::string_view name = "struct TagInfo";
  // "facet" is required here, while TagInput in the request tables lets it be missing. A tag that
  // was accepted as input without a facet therefore can't be echoed back in the same short form.
  static constexpr auto members =
      std::make_tuple(required("name", &TagInfo::name), required("facet", &TagInfo::facet),
                      required("origin", &TagInfo::origin), required("confirmed", &TagInfo::confirmed));
};

template <>
struct Describe<ItemSummary> {
  static constexpr std::string_view name = "struct ItemSummary";
  // Close to Hit but not interchangeable with it: this record has one "uri" where Hit has "uris",
  // and its array order differs from the seventh element on, where "index_level" stands in place
  // of "snippet". "pages" uses left_out and sits last, so an array without it shifts no other
  // element.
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
  static constexpr auto members = std::make_tuple(
      required("index", &SectionSummary::index), required("title", &SectionSummary::title),
      required("level", &SectionSummary::level), required("first_line", &SectionSummary::first_line));
};

template <>
struct Describe<ListingEntry> {
  static constexpr std::string_view name = "struct ListingEntry";
  // An array may stop after "kind". To give "size", which is element 3, it has to fill the place
  // of "item_id" before it, with null for an entry that has no item.
  static constexpr auto members =
      std::make_tuple(required("name", &ListingEntry::name), required("kind", &ListingEntry::kind),
                      nullable("item_id", &ListingEntry::item_id, Tail::MayBeMissing),
                      defaulted("size", &ListingEntry::size));
};

// The tags "outline", "section" and "full" are also the names of ReadLevel in the request tables.
// The strings are written separately in each place, so a rename in one does not carry over to the
// other.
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

// One of three content kinds, with metadata_only and listing, whose tags are not among the
// ReadLevel names. A reader of the reply has to handle these as well as the levels that can be
// asked for.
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
  // "total" is carried apart from "entries", so a reader should use it for the count and not the
  // length of the list, above all when "truncated" is set. All three keys have to be present.
  static constexpr auto members = std::make_tuple(required("entries", &content::Listing::entries),
                                                  required("total", &content::Listing::total),
                                                  required("truncated", &content::Listing::truncated));
};

// Unlike the request and response unions, this one names its own tag key. None of its kinds may
// have a member called "level", as it would share an object with the tag; the "level" of
// SectionSummary is no clash because it sits one object deeper.
template <>
struct DescribeUnion<ReadContent> {
  static constexpr std::string_view expected = "internally tagged enum ReadContent";
  // The number is the kind's position in the union, so reordering the kinds changes what a numeric
  // level means even if all tag strings stay the same. There are six kinds, which gives 0 to 5; a
  // seventh would add 6 and belongs at the end.
  static constexpr UnionTag tag{"level", true};  // "level" 0..5 selects the kind by its index
};

// Declared before the read reply whose "content" needs it. The definitions are in
// response_codec.cpp, so including this header does not instantiate the content union.
template <>
struct Codec<ReadContent> {
  static constexpr std::string_view expected = DescribeUnion<ReadContent>::expected;
  static void write(Writer& w, const ReadContent& v);
  static bool read(Reader& r, ReadContent& v);
};

template <>
struct Describe<response::Read> {
  static constexpr std::string_view tag = "read";
  static constexpr std::string_view name = "struct variant ResponseBody::Read";
  // "content" is an object with its own "level" tag, separate from the tag of the reply around it.
  // The "restricted" flag is also separate from the content kind of that name: it may be left out,
  // and a reader must not take its absence to say which kind the content has.
  static constexpr auto members =
      std::make_tuple(required("item", &response::Read::item), required("content", &response::Read::content),
                      defaulted("restricted", &response::Read::restricted));
};

template <>
struct DescribeEnum<DaemonState> {
  // Position links each string to its value here too. The size of 5 has to change with the list.
  static constexpr std::array<std::string_view, 5> names = {"starting", "reconciling", "ready", "paused",
                                                            "shutting_down"};
};

template <>
struct Describe<Progress> {
  static constexpr std::string_view name = "struct Progress";
  static constexpr auto members =
      std::make_tuple(required("done", &Progress::done), required("total", &Progress::total));
};

template <>
struct Describe<LevelProgress> {
  static constexpr std::string_view name = "struct LevelProgress";
  static constexpr auto members =
      std::make_tuple(required("l0", &LevelProgress::l0), required("l1", &LevelProgress::l1),
                      required("l2", &LevelProgress::l2), required("l3", &LevelProgress::l3));
};

template <>
struct Describe<SchedulerInfo> {
  static constexpr std::string_view name = "struct SchedulerInfo";
  // "reason" is the only key that may be missing. As the last member it can be absent from the
  // array form without moving "workers" or the two before it.
  static constexpr auto members =
      std::make_tuple(required("mode", &SchedulerInfo::mode), required("state", &SchedulerInfo::state),
                      required("workers", &SchedulerInfo::workers),
                      left_out("reason", &SchedulerInfo::reason, Tail::MayBeMissing));
};

template <>
struct Describe<ModelSwitch> {
  static constexpr std::string_view name = "struct ModelSwitch";
  static constexpr auto members =
      std::make_tuple(required("from", &ModelSwitch::from), required("to", &ModelSwitch::to),
                      required("done", &ModelSwitch::done), required("total", &ModelSwitch::total));
};

template <>
struct Describe<ModelDownload> {
  static constexpr std::string_view name = "struct ModelDownload";
  // Both error members may be missing, so a download without an error needs three elements in the
  // array form. Giving "error_kind" there means filling the place of "error" too, if only with
  // null.
  static constexpr auto members = std::make_tuple(
      required("state", &ModelDownload::state), required("done", &ModelDownload::done),
      required("total", &ModelDownload::total), nullable("error", &ModelDownload::error, Tail::MayBeMissing),
      nullable("error_kind", &ModelDownload::error_kind, Tail::MayBeMissing));
};

template <>
struct Describe<EmbedderInfo> {
  static constexpr std::string_view name = "struct EmbedderInfo";
  // "model_id" comes first and lacks the tail flag, so the shortest array still starts with it:
  // [null, false] is an embedder that names no model and is not available. As an object,
  // {"available": false} says the same. The key "switch" maps to model_switch because switch is a
  // C++ keyword and can't name a field.
  static constexpr auto members = std::make_tuple(
      nullable("model_id", &EmbedderInfo::model_id), required("available", &EmbedderInfo::available),
      nullable("reason", &EmbedderInfo::reason, Tail::MayBeMissing),
      nullable("configured", &EmbedderInfo::configured, Tail::MayBeMissing),
      nullable("switch", &EmbedderInfo::model_switch, Tail::MayBeMissing),
      nullable("download", &EmbedderInfo::download, Tail::MayBeMissing));
};

template <>
struct Describe<BookmarkStatus> {
  static constexpr std::string_view name = "struct BookmarkStatus";
  // All or nothing: the status reply may lack "bookmarks" altogether, but once the object is
  // there, all five of its keys have to be in it.
  static constexpr auto members = std::make_tuple(
      required("sources", &BookmarkStatus::sources), required("items", &BookmarkStatus::items),
      required("dead_links", &BookmarkStatus::dead_links),
      required("duplicate_groups", &BookmarkStatus::duplicate_groups),
      required("fetch", &BookmarkStatus::fetch));
};

template <>
struct Describe<response::Status> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view name = "struct variant ResponseBody::Status";
  // The first four members are required and the rest may be absent from an object, so a short
  // status still reads. Code that uses the reply has to expect the last five to have no value. A
  // further member should be added at the end and be allowed to be missing: in the middle it would
  // shift the array form, and as a required one it would make messages without it unreadable.
  static constexpr auto members = std::make_tuple(
      required("daemon", &response::Status::daemon), required("levels", &response::Status::levels),
      required("scheduler", &response::Status::scheduler), required("embedder", &response::Status::embedder),
      defaulted("pid", &response::Status::pid),
      nullable("bookmarks", &response::Status::bookmarks, Tail::MayBeMissing),
      nullable("http", &response::Status::http, Tail::MayBeMissing),
      nullable("started_at", &response::Status::started_at, Tail::MayBeMissing),
      nullable("full_disk_access", &response::Status::full_disk_access, Tail::MayBeMissing),
      nullable("folders", &response::Status::folders, Tail::MayBeMissing));
};

template <>
struct Describe<TimelineEntry> {
  static constexpr std::string_view name = "struct TimelineEntry";
  static constexpr auto members =
      std::make_tuple(required("item", &TimelineEntry::item), required("event", &TimelineEntry::event),
                      required("at", &TimelineEntry::at));
};

template <>
struct Describe<SourceInfo> {
  static constexpr std::string_view name = "struct SourceInfo";
  static constexpr auto members =
      std::make_tuple(required("id", &SourceInfo::id), required("kind", &SourceInfo::kind),
                      required("root", &SourceInfo::root), required("offline", &SourceInfo::offline),
                      required("levels", &SourceInfo::levels));
};

template <>
struct Describe<RootCandidate> {
  static constexpr std::string_view name = "struct RootCandidate";
  // A candidate without a count is not one with a count of zero; "count" may be missing, and a
  // reader should keep the two apart.
  static constexpr auto members =
      std::make_tuple(required("path", &RootCandidate::path), required("name", &RootCandidate::name),
                      left_out("count", &RootCandidate::count, Tail::MayBeMissing));
};

template <>
struct Describe<response::Tag> {
  static constexpr std::string_view tag = "tag";
  static constexpr std::string_view name = "struct variant ResponseBody::Tag";
  // Uses the same tag and keys as the request of that name. The two can't be confused in C++,
  // since each has its own type and table, but the JSON alone does not show which side it came
  // from.
  static constexpr auto members =
      std::make_tuple(required("item_id", &response::Tag::item_id), required("tags", &response::Tag::tags));
};

template <>
struct Describe<response::Timeline> {
  static constexpr std::string_view tag = "timeline";
  static constexpr std::string_view name = "struct variant ResponseBody::Timeline";
  static constexpr auto members = std::make_tuple(required("entries", &response::Timeline::entries));
};

template <>
struct Describe<response::Sources> {
  static constexpr std::string_view tag = "sources";
  static constexpr std::string_view name = "struct variant ResponseBody::Sources";
  static constexpr auto members = std::make_tuple(required("sources", &response::Sources::sources));
};

template <>
struct Describe<response::Roots> {
  static constexpr std::string_view tag = "roots";
  static constexpr std::string_view name = "struct variant ResponseBody::Roots";
  // "reason" may be missing whatever "editable" says, since the table checks no link between the
  // two. A reader should not count on an explanation when "editable" is false.
  static constexpr auto members = std::make_tuple(
      required("roots", &response::Roots::roots), required("home", &response::Roots::home),
      required("candidates", &response::Roots::candidates), required("editable", &response::Roots::editable),
      nullable("reason", &response::Roots::reason, Tail::MayBeMissing));
};

// The reply kind, not the Settings record that the request tables describe. It puts that name's
// JSON under its own "settings" key, next to "editable" and an optional "reason", as in the roots
// reply.
template <>
struct Describe<response::Settings> {
  static constexpr std::string_view tag = "settings";
  static constexpr std::string_view name = "struct variant ResponseBody::Settings";
  static constexpr auto members =
      std::make_tuple(required("settings", &response::Settings::settings),
                      required("editable", &response::Settings::editable),
                      nullable("reason", &response::Settings::reason, Tail::MayBeMissing));
};

template <>
struct Describe<response::Located> {
  static constexpr std::string_view tag = "located";
  static constexpr std::string_view name = "struct variant ResponseBody::Located";
  static constexpr auto members = std::make_tuple(
      required("item_id", &response::Located::item_id), required("uri", &response::Located::uri),
      required("title", &response::Located::title), required("kind", &response::Located::kind));
};

template <>
struct Describe<SizedEntry> {
  static constexpr std::string_view name = "struct SizedEntry";
  // "item_id" may be null but opens the array, so it needs its element there. An entry with no
  // item therefore still has to be told apart by its "uri". "folder" and "files" come last and
  // fall back to defaults when an object lacks them.
  static constexpr auto members =
      std::make_tuple(nullable("item_id", &SizedEntry::item_id), required("title", &SizedEntry::title),
                      required("uri", &SizedEntry::uri), required("kind", &SizedEntry::kind),
                      required("size", &SizedEntry::size), defaulted("folder", &SizedEntry::folder),
                      defaulted("files", &SizedEntry::files));
};

template <>
struct Describe<FileRef> {
  static constexpr std::string_view name = "struct FileRef";
  static constexpr auto members =
      std::make_tuple(required("item_id", &FileRef::item_id), required("title", &FileRef::title),
                      required("uri", &FileRef::uri));
};

template <>
struct Describe<DuplicateFiles> {
  static constexpr std::string_view name = "struct DuplicateFiles";
  // "wasted" is read as sent and is not worked out from "size" and the number of copies. Nothing
  // here checks that the three agree.
  static constexpr auto members =
      std::make_tuple(required("size", &DuplicateFiles::size), required("wasted", &DuplicateFiles::wasted),
                      required("copies", &DuplicateFiles::copies));
};

template <>
struct Describe<DuplicatePlace> {
  static constexpr std::string_view name = "struct DuplicatePlace";
  static constexpr auto members = std::make_tuple(
      required("item_id", &DuplicatePlace::item_id), required("title", &DuplicatePlace::title),
      required("source", &DuplicatePlace::source), required("folder", &DuplicatePlace::folder));
};

// Groups places under a shared "url", while DuplicateFiles above groups copies under a size. The
// two records have no key in common.
template <>
struct Describe<DuplicateGroup> {
  static constexpr std::string_view name = "struct DuplicateGroup";
  static constexpr auto members =
      std::make_tuple(required("url", &DuplicateGroup::url), required("places", &DuplicateGroup::places));
};

template <>
struct Describe<response::Largest> {
  static constexpr std::string_view tag = "largest";
  static constexpr std::string_view name = "struct variant ResponseBody::Largest";
  static constexpr auto members = std::make_tuple(required("items", &response::Largest::items));
};

// Has a single "groups" key, just like the duplicates reply below, so the tag is what tells a
// reader which form the groups take.
template <>
struct Describe<response::FileDuplicates> {
  static constexpr std::string_view tag = "file_duplicates";
  static constexpr std::string_view name = "struct variant ResponseBody::FileDuplicates";
  static constexpr auto members = std::make_tuple(required("groups", &response::FileDuplicates::groups));
};

template <>
struct Describe<response::Duplicates> {
  static constexpr std::string_view tag = "duplicates";
  static constexpr std::string_view name = "struct variant ResponseBody::Duplicates";
  static constexpr auto members = std::make_tuple(required("groups", &response::Duplicates::groups));
};

template <>
struct Describe<response::DeadLinks> {
  static constexpr std::string_view tag = "dead_links";
  static constexpr std::string_view name = "struct variant ResponseBody::DeadLinks";
  static constexpr auto members = std::make_tuple(required("items", &response::DeadLinks::items));
};

// Needed before the Codec that follows, which copies the expected text from it.
template <>
struct DescribeUnion<ResponseBody> {
  static constexpr std::string_view expected = "internally tagged enum ResponseBody";
};

// HelloAck and Ok get their tables only after this point. That works because write and read are
// merely declared here; their bodies in response_codec.cpp come after the whole header, when the
// table of each kind is known. An inline body at this place could instantiate a table too early.
template <>
struct Codec<ResponseBody> {
  static constexpr std::string_view expected = DescribeUnion<ResponseBody>::expected;
  static void write(Writer& w, const ResponseBody& v);
  static bool read(Reader& r, ResponseBody& v);
};

template <>
struct Describe<response::HelloAck> {
  static constexpr std::string_view tag = "hello_ack";
  static constexpr std::string_view name = "struct variant ResponseBody::HelloAck";
  // "compatible" is sent as a value of its own, so a client can take the server's verdict instead
  // of comparing "protocol" numbers. All three keys are required.
  static constexpr auto members = std::make_tuple(required("server", &response::HelloAck::server),
                                                  required("protocol", &response::HelloAck::protocol),
                                                  required("compatible", &response::HelloAck::compatible));
};

// Carries nothing but its tag, so a reader learns only that the reply is of this kind. Details for
// the caller would need a member here and the name changed to "struct variant".
template <>
struct Describe<response::Ok> {
  static constexpr std::string_view tag = "ok";
  static constexpr std::string_view name = "unit variant ResponseBody::Ok";
  static constexpr auto members = std::tuple<>{};
};

}  // namespace tavo_ipc::json
