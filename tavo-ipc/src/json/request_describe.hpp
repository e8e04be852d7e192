// The member tables of the request union's kinds and of the records they carry (request.hpp,
// records.hpp): names, rules and order, from which describe.hpp derives their writers and
// readers. Rules and order are part of the protocol: a member's rule decides what a reader does
// when it is missing, and the order is the written order and the array form's.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/describe.hpp"
#include "tavo_ipc/records.hpp"
#include "tavo_ipc/request.hpp"

namespace tavo_ipc::json {

// These compile-time tables tie the C++ fields of a request to its JSON keys. Plain records carry
// a name and a member list, request kinds add the tag that tells them apart, and enums carry only
// the names of their values. Codec<RequestBody> is the way in: its write and read are declared
// here and defined in request_codec.cpp, where they hand over to the generic union functions that
// work from these tables. The tables are constants, so no call changes them. A specialization has
// to be declared before the first use that would instantiate the template for its type.
template <>
struct Describe<Filters> {
  static constexpr std::string_view name = "struct Filters";
  // No member here is required, so an empty object reads as a Filters with nothing set. The array
  // form goes by position: "time" is element 0 and "tags" element 5, so an array that gives
  // "path_prefix" (element 4) has to fill the four places before it as well.
  static constexpr auto members = std::make_tuple(
      nullable("time", &Filters::time, Tail::MayBeMissing), defaulted("kinds", &Filters::kinds),
      defaulted("exclude_kinds", &Filters::exclude_kinds), defaulted("sources", &Filters::sources),
      nullable("path_prefix", &Filters::path_prefix, Tail::MayBeMissing), defaulted("tags", &Filters::tags));
};

template <>
struct Describe<Settings> {
  static constexpr std::string_view name = "struct Settings";
  // A settings object that lacks one of the first four keys fails to read. Only "model" may be
  // left out, and default_model_name then supplies the value. The table holds the function's
  // address, so the name is asked for when a value is needed and is not fixed in the table.
  static constexpr auto members = std::make_tuple(
      required("bookmark_fetch", &Settings::bookmark_fetch), required("sensitive", &Settings::sensitive),
      required("sensitive_mode", &Settings::sensitive_mode), required("mode", &Settings::mode),
      defaulted("model", &Settings::model, &default_model_name));
};

template <>
struct Describe<TagInput> {
  static constexpr std::string_view name = "struct TagInput";
  // Tail::MayBeMissing lets the array form stop before "facet": ["x"] reads as well as ["x",
  // null]. Without the flag a nullable member may be missing from an object only.
  static constexpr auto members = std::make_tuple(required("name", &TagInput::name),
                                                  nullable("facet", &TagInput::facet, Tail::MayBeMissing));
};

template <>
struct DescribeEnum<SchedulerMode> {
  // The table mentions no enumerators, so a name's position is its only link to a value, and
  // reordering the strings changes what existing messages mean. The size is written out: a fourth
  // name needs it raised, while dropping a name and leaving 3 would put an empty string at the
  // end.
  static constexpr std::array<std::string_view, 3> names = {"aggressive", "balanced", "eco"};
};

template <>
struct DescribeEnum<ReadLevel> {
  static constexpr std::array<std::string_view, 3> names = {"outline", "section", "full"};
};

// Declared ahead of the Codec below, which takes its expected text from here. No tag key is given,
// whereas the table of ReadContent in response_describe.hpp sets its own.
template <>
struct DescribeUnion<RequestBody> {
  static constexpr std::string_view expected = "internally tagged enum RequestBody";
};

// A full specialization, so write and read are ordinary functions with a single definition in
// request_codec.cpp. Code that includes this header can call them without instantiating the whole
// union again.
template <>
struct Codec<RequestBody> {
  static constexpr std::string_view expected = DescribeUnion<RequestBody>::expected;
  static void write(Writer& w, const RequestBody& v);
  static bool read(Reader& r, RequestBody& v);
};

template <>
struct Describe<request::Hello> {
  static constexpr std::string_view tag = "hello";
  static constexpr std::string_view name = "struct variant RequestBody::Hello";
  // The key strings are independent of the C++ fields: renaming a field leaves the messages as
  // they are, while changing a string changes the protocol. Both members are required, so a hello
  // without "protocol" is not read as some default version.
  static constexpr auto members = std::make_tuple(required("client", &request::Hello::client),
                                                  required("protocol", &request::Hello::protocol));
};

template <>
struct Describe<request::Search> {
  static constexpr std::string_view tag = "search";
  static constexpr std::string_view name = "struct variant RequestBody::Search";
  // "limit" is required although "filters" before it is not. In the array form "limit" stays the
  // third member, so the place of "filters" has to be filled even when there is nothing to filter
  // by.
  static constexpr auto members = std::make_tuple(required("query", &request::Search::query),
                                                  defaulted("filters", &request::Search::filters),
                                                  required("limit", &request::Search::limit));
};

template <>
struct Describe<request::Read> {
  static constexpr std::string_view tag = "read";
  static constexpr std::string_view name = "struct variant RequestBody::Read";
  // Neither nullable member has Tail::MayBeMissing. An object may leave out "section" and "page",
  // but the array form needs an element for both, with null where there is no value.
  static constexpr auto members =
      std::make_tuple(required("item_id", &request::Read::item_id), required("level", &request::Read::level),
                      nullable("section", &request::Read::section), nullable("page", &request::Read::page));
};

// A kind without data has an empty tuple and calls itself a "unit variant" in its name; kinds with
// members say "struct variant". Giving such a kind its first member means changing both.
template <>
struct Describe<request::Status> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view name = "unit variant RequestBody::Status";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Timeline> {
  static constexpr std::string_view tag = "timeline";
  static constexpr std::string_view name = "struct variant RequestBody::Timeline";
  // Here "limit" may be missing, unlike in Search, so code that handles a timeline request must
  // cope with having no limit. Both ends of the range have to be given.
  static constexpr auto members =
      std::make_tuple(required("from", &request::Timeline::from), required("to", &request::Timeline::to),
                      defaulted("filters", &request::Timeline::filters),
                      nullable("limit", &request::Timeline::limit, Tail::MayBeMissing));
};

template <>
struct Describe<request::Similar> {
  static constexpr std::string_view tag = "similar";
  static constexpr std::string_view name = "struct variant RequestBody::Similar";
  static constexpr auto members = std::make_tuple(required("item_id", &request::Similar::item_id),
                                                  required("limit", &request::Similar::limit));
};

template <>
struct Describe<request::Tag> {
  static constexpr std::string_view tag = "tag";
  static constexpr std::string_view name = "struct variant RequestBody::Tag";
  static constexpr auto members =
      std::make_tuple(required("item_id", &request::Tag::item_id), required("tags", &request::Tag::tags));
};

template <>
struct Describe<request::Sources> {
  static constexpr std::string_view tag = "sources";
  static constexpr std::string_view name = "unit variant RequestBody::Sources";
  static constexpr auto members = std::tuple<>{};
};

// Has the same two keys as RemoveTag below, so only the tag tells confirming from removing. A
// change to one tag string must not make it equal to the other.
template <>
struct Describe<request::ConfirmTag> {
  static constexpr std::string_view tag = "confirm_tag";
  static constexpr std::string_view name = "struct variant RequestBody::ConfirmTag";
  static constexpr auto members = std::make_tuple(required("item_id", &request::ConfirmTag::item_id),
                                                  required("name", &request::ConfirmTag::name));
};

template <>
struct Describe<request::RemoveTag> {
  static constexpr std::string_view tag = "remove_tag";
  static constexpr std::string_view name = "struct variant RequestBody::RemoveTag";
  static constexpr auto members = std::make_tuple(required("item_id", &request::RemoveTag::item_id),
                                                  required("name", &request::RemoveTag::name));
};

template <>
struct Describe<request::GetRoots> {
  static constexpr std::string_view tag = "get_roots";
  static constexpr std::string_view name = "unit variant RequestBody::GetRoots";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Warm> {
  static constexpr std::string_view tag = "warm";
  static constexpr std::string_view name = "unit variant RequestBody::Warm";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::SetRoots> {
  static constexpr std::string_view tag = "set_roots";
  static constexpr std::string_view name = "struct variant RequestBody::SetRoots";
  // Required, so a message that lacks "roots" fails to read instead of passing for a request with
  // nothing in it.
  static constexpr auto members = std::make_tuple(required("roots", &request::SetRoots::roots));
};

template <>
struct Describe<request::DownloadModel> {
  static constexpr std::string_view tag = "download_model";
  static constexpr std::string_view name = "unit variant RequestBody::DownloadModel";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::BookmarkDuplicates> {
  static constexpr std::string_view tag = "bookmark_duplicates";
  static constexpr std::string_view name = "unit variant RequestBody::BookmarkDuplicates";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::BookmarkDeadLinks> {
  static constexpr std::string_view tag = "bookmark_dead_links";
  static constexpr std::string_view name = "unit variant RequestBody::BookmarkDeadLinks";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Pause> {
  static constexpr std::string_view tag = "pause";
  static constexpr std::string_view name = "unit variant RequestBody::Pause";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Resume> {
  static constexpr std::string_view tag = "resume";
  static constexpr std::string_view name = "unit variant RequestBody::Resume";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::GetSettings> {
  static constexpr std::string_view tag = "get_settings";
  static constexpr std::string_view name = "unit variant RequestBody::GetSettings";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::SetSettings> {
  static constexpr std::string_view tag = "set_settings";
  static constexpr std::string_view name = "struct variant RequestBody::SetSettings";
  // The record's own rules apply inside "settings": a change to a single setting still has to
  // carry the four required keys of Settings, or the whole request fails to read.
  static constexpr auto members = std::make_tuple(required("settings", &request::SetSettings::settings));
};

template <>
struct Describe<request::Reindex> {
  static constexpr std::string_view tag = "reindex";
  static constexpr std::string_view name = "struct variant RequestBody::Reindex";
  // An object may leave "item_id" out, which gives a request that names no item. The array form
  // still needs the element, null included, because the tail flag is not set.
  static constexpr auto members = std::make_tuple(nullable("item_id", &request::Reindex::item_id));
};

template <>
struct Describe<request::Shutdown> {
  static constexpr std::string_view tag = "shutdown";
  static constexpr std::string_view name = "unit variant RequestBody::Shutdown";
  static constexpr auto members = std::tuple<>{};
};

template <>
struct Describe<request::Locate> {
  static constexpr std::string_view tag = "locate";
  static constexpr std::string_view name = "struct variant RequestBody::Locate";
  static constexpr auto members = std::make_tuple(required("item_id", &request::Locate::item_id));
};

template <>
struct Describe<request::Largest> {
  static constexpr std::string_view tag = "largest";
  static constexpr std::string_view name = "struct variant RequestBody::Largest";
  // "limit" is the one key a sender must give. It comes last, at position 4 of the members, so the
  // array form has to fill all four optional places before it. Moving it to the front would break
  // array messages already in use.
  static constexpr auto members = std::make_tuple(
      defaulted("folders", &request::Largest::folders),
      nullable("path", &request::Largest::path, Tail::MayBeMissing),
      defaulted("filters", &request::Largest::filters), defaulted("min_size", &request::Largest::min_size),
      required("limit", &request::Largest::limit));
};

template <>
struct Describe<request::FileDuplicates> {
  static constexpr std::string_view tag = "file_duplicates";
  static constexpr std::string_view name = "struct variant RequestBody::FileDuplicates";
  // The required member again follows an optional one, so an array with a single value would put a
  // limit in the place of "min_size".
  static constexpr auto members = std::make_tuple(defaulted("min_size", &request::FileDuplicates::min_size),
                                                  required("limit", &request::FileDuplicates::limit));
};

}  // namespace tavo_ipc::json
