// The request union and the records it carries: every kind round-trips, the array form of
// every kind, the tag rules, the member rules and their error texts.
#include "tavo_ipc/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_codec.hpp"
#include "tavo_ipc/envelope.hpp"

namespace tavo_ipc {
namespace {

using namespace request;

// Reads the text as a bare union, without an envelope, which is why the member errors expected
// from it have no position.
std::string error_of(std::string_view text) {
  auto got = from_json_bytes<RequestBody>(text);
  return got ? std::string("ok") : got.error().cause().value();
}

// This uses EXPECT because gtest's ASSERT macros need a function that returns void. After a
// failure it hands back a default body, so the caller goes on and the test is already marked as
// failed.
RequestBody read_ok(std::string_view text) {
  auto got = from_json_bytes<RequestBody>(text);
  EXPECT_TRUE(got) << text << ": " << (got ? "" : got.error().cause().value());
  return got ? *got : RequestBody{};
}

// Every member is set, so one that is lost or swapped on the way through shows up in a comparison.
// The time range pairs a negative bound with the largest int64_t, and the path holds multibyte
// characters.
Filters busy_filters() {
  Filters f;
  f.time = std::pair<std::int64_t, std::int64_t>{-5, 9223372036854775807};
  f.kinds = {"pdf", "md"};
  f.exclude_kinds = {"folder"};
  f.sources = {"fs"};
  f.path_prefix = "/home/ann/文档";
  f.tags = {"x"};
  return f;
}

// One value of every kind, members away from their defaults where they have any.
std::vector<RequestBody> every_kind() {
  // The model differs from the default "bge-m3", so a writer or reader that dropped the member
  // would not go unnoticed.
  Settings settings{true, {"/home/ann/private"}, "deny", SchedulerMode::Eco, "e5-small"};
  // The order must follow RequestKinds, since the round-trip test compares each entry's variant
  // index with its place in this list. A new kind needs an entry here at the matching position.
  return {
      Hello{"tavo-desktop", 1},
      Search{"季度 report \"draft\"", busy_filters(), 50},
      Read{-3, ReadLevel::Section, 2, std::nullopt},
      Status{},
      Timeline{0, 1700000000, Filters{}, 20},
      Similar{42, 10},
      Tag{7, {TagInput{"client", "project"}, TagInput{"urgent", std::nullopt}}},
      Sources{},
      ConfirmTag{7, "client"},
      RemoveTag{7, "urgent"},
      GetRoots{},
      Warm{},
      SetRoots{{"/home/ann", "/srv/data"}},
      DownloadModel{},
      BookmarkDuplicates{},
      BookmarkDeadLinks{},
      Pause{},
      Resume{},
      GetSettings{},
      SetSettings{settings},
      Reindex{std::nullopt},
      Shutdown{},
      Locate{9},
      Largest{true, "/home/ann", busy_filters(), 1048576, 30},
      FileDuplicates{4096, 25},
  };
}

TEST(RequestUnion, EveryKindRoundTripsInBothForms) {
  const auto kinds = every_kind();
  // Equal sizes here and matching indexes in the loop together prove that each kind occurs exactly
  // once. Without the size check, a kind added at the end of the table could be left untested.
  ASSERT_EQ(kinds.size(), std::variant_size_v<RequestKinds>);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_EQ(kinds[i].index(), i) << "listed in table order";
    const std::string text = to_json_bytes(kinds[i]);
    EXPECT_EQ(from_json_bytes<RequestBody>(text), kinds[i]) << text;
    // Inside an envelope too.
    const Request envelope{18446744073709551615u, kinds[i]};
    // The id is the largest uint64_t, so it would change if it passed through a signed integer or
    // a double on the way.
    EXPECT_EQ(from_json_bytes<Request>(to_json_bytes(envelope)), envelope);
  }
}

TEST(RequestUnion, WritesEveryMemberInOrder) {
  // Defaults are written out in full: empty lists as [] and absent options as null, with `type`
  // first. The comparison is on exact text, so reordering members in the table breaks it even
  // though readers accept any order.
  EXPECT_EQ(to_json_bytes(RequestBody{Search{"q", Filters{}, 5}}),
            R"({"type":"search","query":"q","filters":{"time":null,"kinds":[],"exclude_kinds":[],)"
            R"("sources":[],"path_prefix":null,"tags":[]},"limit":5})");
  EXPECT_EQ(to_json_bytes(RequestBody{Read{1, ReadLevel::Outline, std::nullopt, std::nullopt}}),
            R"({"type":"read","item_id":1,"level":"outline","section":null,"page":null})");
  EXPECT_EQ(to_json_bytes(RequestBody{Reindex{}}), R"({"type":"reindex","item_id":null})");
  EXPECT_EQ(to_json_bytes(RequestBody{Status{}}), R"({"type":"status"})");
  EXPECT_EQ(to_json_bytes(RequestBody{Hello{"probe", 1}}),
            R"({"type":"hello","client":"probe","protocol":1})");
  EXPECT_EQ(to_json_bytes(Request{2, Warm{}}), R"({"id":2,"body":{"type":"warm"}})");
  EXPECT_EQ(to_json_bytes(RequestBody{Tag{1, {TagInput{"a", std::nullopt}}}}),
            R"({"type":"tag","item_id":1,"tags":[{"name":"a","facet":null}]})");
  EXPECT_EQ(to_json_bytes(
                RequestBody{SetSettings{Settings{false, {}, "outline", SchedulerMode::Balanced, "bge-m3"}}}),
            R"({"type":"set_settings","settings":{"bookmark_fetch":false,"sensitive":[],)"
            R"("sensitive_mode":"outline","mode":"balanced","model":"bge-m3"}})");
  // A present time range is written as a two-element array, in contrast to the null of the
  // searches above.
  Filters timed;
  timed.time = std::pair<std::int64_t, std::int64_t>{-1, 2};
  EXPECT_EQ(to_json_bytes(RequestBody{Timeline{1, 2, timed, 3}}),
            R"({"type":"timeline","from":1,"to":2,"filters":{"time":[-1,2],"kinds":[],"exclude_kinds":[],)"
            R"("sources":[],"path_prefix":null,"tags":[]},"limit":3})");
}

// The array form of every kind: the members by position, trailing defaulted (and the allowed
// nullable) members may be missing, anything else fails with the length texts.
TEST(RequestUnion, ArrayFormOfEveryKind) {
  // A null `error` marks a text that must read; the `{}` given as the value of a failing case is a
  // placeholder and is not compared.
  struct Case {
    const char* text;
    RequestBody value;  // when it reads
    const char* error;  // when it does not
  };
  // The value expected from a settings array of four elements: the fifth member, the model, is
  // filled from the record's default.
  const Settings four{true, {}, "deny", SchedulerMode::Eco, "bge-m3"};
  // Too short and too long have different texts. Too short gives the position, from 0 after the
  // tag, of the first required member that is missing: ["search","q"] reports 2, because `filters`
  // at 1 has a default and `limit` at 2 has none. Too long gives the number of members found:
  // ["search","q",{},7,8] reports 4. Nullable members of `read` and `reindex` may be null but not
  // left out, and a wrong type at an earlier position wins over the length, as in ["largest",10].
  const Case cases[] = {
      {R"(["hello","tavo-mcp",1])", Hello{"tavo-mcp", 1}, nullptr},
      {R"(["hello","tavo-mcp"])",
       {},
       "invalid length 1, expected struct variant RequestBody::Hello with 2 elements"},
      {R"(["search","q",[],7])", Search{"q", Filters{}, 7}, nullptr},
      {R"(["search","q"])",
       {},
       "invalid length 2, expected struct variant RequestBody::Search with 3 elements"},
      {R"(["search","q",{},7,8])", {}, "invalid length 4, expected 3 elements in sequence"},
      {R"(["read",1,"full",null,0])", Read{1, ReadLevel::Full, std::nullopt, 0}, nullptr},
      {R"(["read",1,"outline",2])",
       {},
       "invalid length 3, expected struct variant RequestBody::Read with 4 elements"},
      {R"(["status"])", Status{}, nullptr},
      {R"(["status",1])", {}, "invalid length 1, expected 0 elements in sequence"},
      {R"(["timeline",1,2])", Timeline{1, 2, Filters{}, std::nullopt}, nullptr},
      {R"(["timeline",1,2,{},9])", Timeline{1, 2, Filters{}, 9}, nullptr},
      {R"(["timeline",1])",
       {},
       "invalid length 1, expected struct variant RequestBody::Timeline with 4 elements"},
      {R"(["similar",7,3])", Similar{7, 3}, nullptr},
      {R"(["similar",7,3,4])", {}, "invalid length 3, expected 2 elements in sequence"},
      {R"(["tag",1,[["n"],["m","kind"]]])", Tag{1, {TagInput{"n", std::nullopt}, TagInput{"m", "kind"}}},
       nullptr},
      {R"(["tag",1])", {}, "invalid length 1, expected struct variant RequestBody::Tag with 2 elements"},
      {R"(["sources"])", Sources{}, nullptr},
      {R"(["confirm_tag",1,"n"])", ConfirmTag{1, "n"}, nullptr},
      {R"(["confirm_tag",1])",
       {},
       "invalid length 1, expected struct variant RequestBody::ConfirmTag with 2 elements"},
      {R"(["remove_tag",1,"n"])", RemoveTag{1, "n"}, nullptr},
      {R"(["remove_tag"])",
       {},
       "invalid length 0, expected struct variant RequestBody::RemoveTag with 2 elements"},
      {R"(["get_roots"])", GetRoots{}, nullptr},
      {R"(["warm"])", Warm{}, nullptr},
      {R"(["set_roots",["/a"]])", SetRoots{{"/a"}}, nullptr},
      {R"(["set_roots"])",
       {},
       "invalid length 0, expected struct variant RequestBody::SetRoots with 1 element"},
      {R"(["set_roots",[],[]])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"(["download_model"])", DownloadModel{}, nullptr},
      {R"(["bookmark_duplicates"])", BookmarkDuplicates{}, nullptr},
      {R"(["bookmark_dead_links"])", BookmarkDeadLinks{}, nullptr},
      {R"(["pause"])", Pause{}, nullptr},
      {R"(["resume"])", Resume{}, nullptr},
      {R"(["get_settings"])", GetSettings{}, nullptr},
      {R"(["set_settings",[true,[],"deny","eco"]])", SetSettings{four}, nullptr},
      {R"(["set_settings",[true,[],"deny"]])",
       {},
       "invalid length 3, expected struct Settings with 5 elements"},
      {R"(["set_settings"])",
       {},
       "invalid length 0, expected struct variant RequestBody::SetSettings with 1 element"},
      {R"(["reindex",null])", Reindex{}, nullptr},
      {R"(["reindex",5])", Reindex{5}, nullptr},
      {R"(["reindex"])", {}, "invalid length 0, expected struct variant RequestBody::Reindex with 1 element"},
      {R"(["shutdown"])", Shutdown{}, nullptr},
      {R"(["locate",3])", Locate{3}, nullptr},
      {R"(["locate"])", {}, "invalid length 0, expected struct variant RequestBody::Locate with 1 element"},
      {R"(["largest",true,null,{},10,5])", Largest{true, std::nullopt, Filters{}, 10, 5}, nullptr},
      {R"(["largest",true,null,{},10])",
       {},
       "invalid length 4, expected struct variant RequestBody::Largest with 5 elements"},
      {R"(["largest",10])", {}, "invalid type: integer `10`, expected a boolean"},
      {R"(["file_duplicates",0,3])", FileDuplicates{0, 3}, nullptr},
      {R"(["file_duplicates",0])",
       {},
       "invalid length 1, expected struct variant RequestBody::FileDuplicates with 2 elements"},
  };
  for (const Case& c : cases) {
    // The pointer decides which half of the case applies. Reading goes through read_ok, so a text
    // that fails to read also prints its error.
    if (c.error == nullptr) {
      EXPECT_EQ(read_ok(c.text), c.value) << c.text;
    } else {
      EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
  }
}

TEST(RequestUnion, TagRules) {
  // The tag need not come first, so members seen before it have to be kept until the kind is
  // known.
  EXPECT_EQ(read_ok(R"({"limit":5,"query":"q","type":"search"})"),
            read_ok(R"({"type":"search","query":"q","limit":5})"));
  // `query` belongs to another kind and `x` to none; `status` declares neither, so both are passed
  // over whatever they contain.
  EXPECT_EQ(read_ok(R"({"type":"status","query":[1,{"a":null}],"x":1})"), RequestBody{Status{}});
  // A member's type matters only to a kind that declares it: `locate` has no `limit`, so a string
  // there is accepted.
  EXPECT_EQ(read_ok(R"({"type":"locate","item_id":4,"limit":"ignored"})"), RequestBody{Locate{4}});
  // Faults in the tag are found while the text itself is being read, so they carry a position even
  // for a bare union. Here the 5 is byte 9.
  EXPECT_EQ(error_of(R"({"type":5})"),
            "invalid type: integer `5`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(error_of(R"([null])"), "invalid type: null, expected variant identifier at line 1 column 5");
  // That the tag is missing is known only once the object or array closes, so the position is that
  // of the closing bracket.
  EXPECT_EQ(error_of(R"({})"), "missing field `type` at line 1 column 2");
  EXPECT_EQ(error_of(R"([])"), "missing field `type` at line 1 column 2");
  EXPECT_EQ(error_of(R"({"query":"q"})"), "missing field `type` at line 1 column 13");
  // The second key is rejected as soon as it has been read, at column 23, before its value; that
  // both values are equal does not help.
  EXPECT_EQ(error_of(R"({"type":"status","type":"status"})"), "duplicate field `type` at line 1 column 23");
  // A union must be an object or an array. A bare string is refused even when it names a kind that
  // has no members.
  EXPECT_EQ(
      error_of(R"("status")"),
      "invalid type: string \"status\", expected internally tagged enum RequestBody at line 1 column 8");
  EXPECT_EQ(error_of("null"),
            "invalid type: null, expected internally tagged enum RequestBody at line 1 column 4");
  EXPECT_EQ(
      error_of("4.5"),
      "invalid type: floating point `4.5`, expected internally tagged enum RequestBody at line 1 column 3");
  // A failure in the first pass keeps its place even after the tag.
  EXPECT_EQ(error_of(R"({"type":"status","x":tru})"), "expected ident at line 1 column 25");
}

TEST(RequestUnion, UnknownKindListsAllKindsInOrder) {
  // This repeats the order of the kind table, so adding, renaming or moving a kind changes the
  // text and must be matched here.
  const std::string all =
      "expected one of `hello`, `search`, `read`, `status`, `timeline`, `similar`, `tag`, `sources`, "
      "`confirm_tag`, `remove_tag`, `get_roots`, `warm`, `set_roots`, `download_model`, "
      "`bookmark_duplicates`, "
      "`bookmark_dead_links`, `pause`, `resume`, `get_settings`, `set_settings`, `reindex`, `shutdown`, "
      "`locate`, "
      "`largest`, `file_duplicates`";
  // Names are compared byte for byte: a capital letter or a trailing space makes an unknown kind.
  // The position is the closing quote of the tag value, column 16 here, and the offending name is
  // quoted as it was given.
  EXPECT_EQ(error_of(R"({"type":"Search"})"), "unknown variant `Search`, " + all + " at line 1 column 16");
  EXPECT_EQ(error_of(R"({"query":"q","type":"search "})"),
            "unknown variant `search `, " + all + " at line 1 column 29");
  EXPECT_EQ(error_of(R"(["Status"])"), "unknown variant `Status`, " + all + " at line 1 column 9");
}

TEST(RequestUnion, KindErrorsHaveNoPositionBareAndTheEnvelopesInside) {
  // Bare (the HTTP body): the kind's member errors carry no position.
  EXPECT_EQ(error_of(R"({"type":"search","limit":5})"), "missing field `query`");
  // In the socket envelope they take the place just after the union object, whatever follows
  // it and whichever member comes first.
  auto in_envelope = [](std::string_view text) {
    // Reads the whole envelope, unlike error_of, so the same member faults come back with a
    // position attached.
    auto got = from_json_bytes<Request>(text);
    return got ? std::string("ok") : got.error().cause().value();
  };
  // The inner closing brace is byte 42 and the envelope's own is byte 43, so the position is the
  // end of the union and neither the end of the text nor the place of the faulty member.
  EXPECT_EQ(in_envelope(R"({"id":1,"body":{"type":"search","limit":5}})"),
            "missing field `query` at line 1 column 42");
  EXPECT_EQ(in_envelope(R"({"body":{"type":"search","limit":5},"id":1})"),
            "missing field `query` at line 1 column 35");
  EXPECT_EQ(in_envelope(R"([1,{"type":"similar","item_id":1}])"),
            "missing field `limit` at line 1 column 33");
  // The array form follows the same rule: its bracket closes at byte 27, and the space after it is
  // not counted.
  EXPECT_EQ(in_envelope(R"({"id":1,"body":["status",1] })"),
            "invalid length 1, expected 0 elements in sequence at line 1 column 27");
  EXPECT_EQ(in_envelope("{\"id\":1,\n\"body\":{\"type\":\"similar\"}\n}"),
            "missing field `item_id` at line 2 column 25");
}

TEST(RequestUnion, MemberRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // When several members are missing, the first in declared order is named: a bare `search` lacks
  // `query` and `limit` and reports `query`. A default covers absence, not null, so `filters` and
  // `model` may be left out but a null there is an error. A `level` is a string or a map with
  // exactly one key whose value is empty; no key and two keys give the same text. Enumerated names
  // are case-sensitive, as "Outline" and "Eco" show.
  const Case cases[] = {
      {R"({"type":"search","query":"q"})", "missing field `limit`"},
      {R"({"type":"search"})", "missing field `query`"},
      {R"({"type":"similar","item_id":1})", "missing field `limit`"},
      {R"({"type":"search","query":"q","query":"r","limit":1})", "duplicate field `query`"},
      {R"({"type":"hello","client":"x","protocol":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","client":"x","protocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"locate","item_id":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"type":"largest","folders":1,"limit":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"largest","limit":1,"min_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"set_roots","roots":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"type":"set_roots","roots":["/a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"confirm_tag","item_id":1,"name":null})", "invalid type: null, expected a string"},
      {R"({"type":"read","item_id":1,"level":"Outline"})",
       "unknown variant `Outline`, expected one of `outline`, `section`, `full`"},
      {R"({"type":"read","item_id":1,"level":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"read","item_id":1,"level":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"read","item_id":1,"level":{"full":null,"outline":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"read","item_id":1,"level":{"full":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"read","item_id":1,"level":{"Full":null}})",
       "unknown variant `Full`, expected one of `outline`, `section`, `full`"},
      {R"({"type":"read","item_id":1,"level":"full","section":"2"})",
       "invalid type: string \"2\", expected u32"},
      {R"({"type":"search","query":"q","limit":1,"filters":null})",
       "invalid type: null, expected struct Filters"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"kinds":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"tags":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"time":[1]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"time":[1,2,3]}})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"time":[1.5,2]}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"time":[0,9223372036854775808]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"time":"x"}})",
       "invalid type: string \"x\", expected a tuple of size 2"},
      {R"({"type":"search","query":"q","limit":1,"filters":{"path_prefix":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"search","query":"q","limit":1,"filters":[null,[],[],[],null,[],7]})",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"set_settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny","mode":"eco","model":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"set_settings","settings":{"model":"bge-m3","bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny"}})",
       "missing field `mode`"},
      {R"({"type":"set_settings","settings":{"model":"x"}})", "missing field `bookmark_fetch`"},
      {R"({"type":"set_settings","settings":{"bookmark_fetch":"yes","sensitive":[],"sensitive_mode":"deny","mode":"eco"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"set_settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny","mode":"Eco"}})",
       "unknown variant `Eco`, expected one of `aggressive`, `balanced`, `eco`"},
      {R"({"type":"tag","item_id":1,"tags":[{"facet":"kind"}]})", "missing field `name`"},
      {R"({"type":"tag","item_id":1,"tags":[{"name":null}]})", "invalid type: null, expected a string"},
      {R"({"type":"tag","item_id":1,"tags":null})", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RequestUnion, DefaultsAndAbsentMembers) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Values without such commas, like the `reindex` one below, do without them.
  EXPECT_EQ(read_ok(R"({"type":"search","query":"q","limit":5})"), (RequestBody{Search{"q", Filters{}, 5}}));
  EXPECT_EQ(read_ok(R"({"type":"timeline","from":1,"to":2})"),
            (RequestBody{Timeline{1, 2, Filters{}, std::nullopt}}));
  EXPECT_EQ(read_ok(R"({"type":"largest","limit":3})"),
            (RequestBody{Largest{false, std::nullopt, Filters{}, 0, 3}}));
  EXPECT_EQ(read_ok(R"({"type":"file_duplicates","limit":3})"), (RequestBody{FileDuplicates{0, 3}}));
  // The object form may leave out `item_id`, whereas the array form must give it, if only as null.
  EXPECT_EQ(read_ok(R"({"type":"reindex"})"), RequestBody{Reindex{}});
  // An enumerated value may also be written as a map from its name to null, the long form of
  // "full".
  EXPECT_EQ(read_ok(R"({"type":"read","item_id":-1,"level":{"full":null}})"),
            (RequestBody{Read{-1, ReadLevel::Full, std::nullopt, std::nullopt}}));
  // An empty object serves as the empty value as well as null does. A `section` of 0 stays a
  // present 0, distinct from the absent `page`.
  EXPECT_EQ(read_ok(R"({"type":"read","item_id":1,"level":{"section":{}},"section":0,"page":null})"),
            (RequestBody{Read{1, ReadLevel::Section, 0, std::nullopt}}));
  // Filters: missing lists are empty, null and missing options are absent, bounds unchecked.
  const auto search = [&](std::string_view filters) {
    // Places the filter text inside an otherwise complete search, so that a failure can come only
    // from the filters. The filters are returned by value, so they outlive the local body.
    auto body = read_ok(std::string(R"({"type":"search","query":"","limit":0,"filters":)") +
                        std::string(filters) + "}");
    return std::get<Search>(body).filters;
  };
  EXPECT_EQ(search("{}"), Filters{});
  EXPECT_EQ(search("[]"), Filters{});
  // An unknown member is ignored together with its nested value, so a sender with additional
  // filter members can still be read.
  EXPECT_EQ(search(R"({"path_prefix":null,"newer_member":{"x":[1]}})"), Filters{});
  // A range that runs backwards is stored as given; code that uses the filters cannot assume that
  // the first bound is the smaller one.
  EXPECT_EQ(search(R"({"time":[5,-5]})").time, (std::pair<std::int64_t, std::int64_t>{5, -5}));
  Filters expected;
  expected.time = std::pair<std::int64_t, std::int64_t>{1, 2};
  expected.kinds = {"pdf"};
  // A short array fills the members from the front: time, then kinds, with the remaining four left
  // at their defaults.
  EXPECT_EQ(search(R"([[1,2],["pdf"]])"), expected);
  // Settings: a missing model is the record's own default; unknown modes are carried.
  const auto settings = [&](std::string_view s) {
    // The same approach as for the filters: a complete request around the settings text, and a
    // copy of the parsed record returned.
    auto body = read_ok(std::string(R"({"type":"set_settings","settings":)") + std::string(s) + "}");
    return std::get<SetSettings>(body).settings;
  };
  // "blur" is accepted because `sensitive_mode` is plain text to this layer. `mode` is an
  // enumeration, and an unknown name there is an error.
  const Settings s =
      settings(R"({"bookmark_fetch":true,"sensitive":["/a"],"sensitive_mode":"blur","mode":"balanced"})");
  EXPECT_EQ(s, (Settings{true, {"/a"}, "blur", SchedulerMode::Balanced, "bge-m3"}));
  // The filled-in default is an ordinary value from then on and is written out, so a record read
  // without a model does not stay without one.
  EXPECT_NE(to_json_bytes(s).find(R"("model":"bge-m3")"), std::string::npos);
  EXPECT_EQ(settings(R"([true,[],"deny","eco"])"),
            (Settings{true, {}, "deny", SchedulerMode::Eco, "bge-m3"}));
  // TagInput: a missing facet is absent and written back as null.
  auto tag = std::get<Tag>(read_ok(R"({"type":"tag","item_id":1,"tags":[{"name":"n","extra":1}]})"));
  // The undeclared `extra` is dropped on reading, so it is also gone from the text written below.
  EXPECT_EQ(tag.tags, (std::vector<TagInput>{TagInput{"n", std::nullopt}}));
  EXPECT_EQ(to_json_bytes(RequestBody{tag}),
            R"({"type":"tag","item_id":1,"tags":[{"name":"n","facet":null}]})");
}

TEST(RequestEnvelope, IdsAndOrder) {
  // Both ends of the id range are accepted, 0 included, so no id value is set aside as invalid at
  // this layer.
  EXPECT_EQ(from_json_bytes<Request>(R"({"id":0,"body":{"type":"status"}})")->id, 0u);
  EXPECT_EQ(from_json_bytes<Request>(R"({"id":18446744073709551615,"body":{"type":"status"}})")->id,
            18446744073709551615u);
  const Request warm{3, Warm{}};
  // The body may come before the id, and envelope and union may both use the array form; each
  // spelling gives the same value.
  EXPECT_EQ(from_json_bytes<Request>(R"({"body":{"type":"warm"},"id":3})"), warm);
  EXPECT_EQ(from_json_bytes<Request>(R"([3,["warm"]])"), warm);
  // For texts that must fail: it goes straight to the error without testing the result first, so
  // it is not fit for a text that reads.
  const auto error = [](std::string_view text) {
    return from_json_bytes<Request>(text).error().cause().value();
  };
  EXPECT_EQ(error(R"({"id":-1,"body":{"type":"status"}})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 8");
  // Both members are missing and `id` is named, the first in declared order.
  EXPECT_EQ(error(R"({})"), "missing field `id` at line 1 column 2");
  EXPECT_EQ(error(R"({"id":1,"id":2})"), "duplicate field `id` at line 1 column 12");
  EXPECT_EQ(error(R"({"id":1})"), "missing field `body` at line 1 column 8");
  EXPECT_EQ(error(R"([1])"), "invalid length 1, expected struct Request with 2 elements at line 1 column 3");
  // The envelope treats an extra element differently from the union's array form. It stops after
  // its second member and complains about what follows, at byte 13, where the union counts the
  // members and gives a length error.
  EXPECT_EQ(error(R"([1,["warm"],2])"), "trailing characters at line 1 column 13");
  // A string that closes is read to its end before its type is refused, hence column 3, the
  // closing quote.
  EXPECT_EQ(error(R"("x")"), "invalid type: string \"x\", expected struct Request at line 1 column 3");
}

}  // namespace
}  // namespace tavo_ipc
