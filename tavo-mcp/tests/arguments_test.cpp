/*
 * Turns JSON tool arguments into typed request bodies and checks each field, or the exact error
 * text when an argument is refused. No service is involved: the tests call `build_request`,
 * `time_value` and `tool_error` directly. Successful cases go through `built`, which unwraps the
 * result, and `std::get` then picks the expected request type. Two kinds of leniency run through
 * the cases: a malformed optional value falls back to its default, while a malformed required
 * value or time bound ends in a message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavo_core/timefmt.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"

namespace {

using tavo_ipc::RequestBody;
using tavo_mcp::Json;
namespace rq = tavo_ipc::request;

// Unix seconds of local midnight: days since 1970-01-01 times 86400, less the local offset in
// seconds. With an offset of 3600, 2024-03-01 is day 19783, so 19783 * 86400 - 3600 = 1709247600.
// The offset is taken without a date, so the same one applies to every date.
std::int64_t midnight(std::int64_t y, std::int64_t m, std::int64_t d) {
  return tavo_core::timefmt::days_from_civil(y, m, d) * 86400 - tavo_core::timefmt::local_offset();
}

// A refused request is recorded as a non-fatal failure and a default body comes back, so a
// caller's `std::get` for another alternative throws and ends that test. Use it for arguments that
// must be accepted.
RequestBody built(std::string_view tool, const char* args) {
  auto r = tavo_mcp::build_request(tool, Json::parse(args));
  EXPECT_TRUE(r.has_value()) << tool << " " << args << ": " << (r ? "" : r.error());
  return r ? *r : RequestBody{};
}

std::uint32_t search_limit(const char* args) {
  return std::get<rq::Search>(built("search", args)).limit;
}

// Search limits are held to 1..50: 0 becomes 1, and 51 or 2^64 - 1 becomes 50. Negative numbers,
// fractions and strings count as not given, so -3 yields the default 10 and not the lower bound 1.
TEST(Arguments, LimitsAreClampedAndLenient) {
  const std::vector<std::pair<const char*, std::uint32_t>> search = {
      {R"({"query":"q"})", 10},
      {R"({"query":"q","limit":0})", 1},
      {R"({"query":"q","limit":51})", 50},
      {R"({"query":"q","limit":-3})", 10},
      {R"({"query":"q","limit":7.5})", 10},
      {R"({"query":"q","limit":"5"})", 10},
      {R"({"query":"q","limit":18446744073709551615})", 50},
      {R"({"query":"q","limit":33})", 33}};
  for (const auto& [args, limit] : search) EXPECT_EQ(search_limit(args), limit) << args;
  EXPECT_EQ(std::get<rq::FileDuplicates>(built("duplicates", R"({"limit":0})")).limit, 1u);
  // The members are minimum size, then limit: 1000 is cut to 100. Without arguments they are 0 and
  // 20.
  EXPECT_EQ(std::get<rq::FileDuplicates>(built("duplicates", R"({"limit":1000,"min_size":5})")),
            (rq::FileDuplicates{5, 100}));
  EXPECT_EQ(std::get<rq::FileDuplicates>(built("duplicates", "{}")), (rq::FileDuplicates{0, 20}));
  EXPECT_EQ(std::get<rq::Similar>(built("similar", R"({"item_id":7})")), (rq::Similar{7, 10}));
  // The timeline limit is passed on unclamped, and saturates at 32 bits.
  EXPECT_EQ(std::get<rq::Timeline>(built("timeline", R"({"from":0,"to":1,"limit":9999})")).limit, 9999u);
  // 4294967296 is 2^32, one more than 32 bits hold; plain truncation would give 0.
  EXPECT_EQ(std::get<rq::Timeline>(built("timeline", R"({"from":0,"to":1,"limit":4294967296})")).limit,
            4294967295u);
  // A negative timeline limit leaves the field unset, as there is no default number to fall back
  // to.
  EXPECT_EQ(std::get<rq::Timeline>(built("timeline", R"({"from":0,"to":1,"limit":-1})")).limit, std::nullopt);
}

// An empty query is accepted, since only a missing or non-string one is a fault. Filters are read
// leniently, apart from time bounds, whose faults are covered by the refusal table.
TEST(Arguments, SearchFilters) {
  auto s = std::get<rq::Search>(built("search", R"({"query":"","filters":{}})"));
  EXPECT_EQ(s.query, "");
  EXPECT_EQ(s.filters, tavo_ipc::Filters{});
  // A `time` object without bounds still sets a range, from 0 to one below the largest 64-bit
  // value. A `time` that is not an object, such as "soon", reads the same way.
  s = std::get<rq::Search>(built("search", R"({"query":"q","filters":{"time":{}}})"));
  EXPECT_EQ(s.filters.time, (std::pair<std::int64_t, std::int64_t>{0, 9223372036854775806}));
  s = std::get<rq::Search>(built("search", R"({"query":"q","filters":{"time":"soon"}})"));
  EXPECT_EQ(s.filters.time, (std::pair<std::int64_t, std::int64_t>{0, 9223372036854775806}));
  s = std::get<rq::Search>(built(
      "search",
      R"({"query":"q","filters":{"kinds":["PDF","Docx",3],"exclude_kinds":"folder","sources":["FS","ÄÖ"],
          "tags":["Work",1],"path_prefix":"Downloads","time":{"from":"2024-03-01","to":"2024-03-01"}}})"));
  // Entries that are not strings are dropped from a list: the 3 disappears and the two names
  // remain. Kinds and sources are lowered, including letters outside ASCII, while tags and paths
  // keep their case.
  EXPECT_EQ(s.filters.kinds, (std::vector<std::string>{"pdf", "docx"}));
  // A bare string is not taken as a list of one, so the filter stays empty.
  EXPECT_TRUE(s.filters.exclude_kinds.empty());
  EXPECT_EQ(s.filters.sources, (std::vector<std::string>{"fs", "äö"}));
  EXPECT_EQ(s.filters.tags, (std::vector<std::string>{"Work"}));
  EXPECT_EQ(s.filters.path_prefix, "Downloads");
  // The same day as both bounds covers that whole day: the upper bound is its midnight plus 86399,
  // the last second before the next one.
  EXPECT_EQ(s.filters.time,
            (std::pair<std::int64_t, std::int64_t>{midnight(2024, 3, 1), midnight(2024, 3, 1) + 86399}));
  // Facets outside the schema's list and unknown members are passed on or ignored, never refused.
  auto largest =
      std::get<rq::Largest>(built("largest", R"({"scope":"Folders","kinds":["Video"],"path":"Movies"})"));
  // The scope is compared with case: "Folders" is not "folders", so files are listed.
  EXPECT_FALSE(largest.folders);
  EXPECT_EQ(largest.filters.kinds, (std::vector<std::string>{"video"}));
  EXPECT_EQ(largest.path, "Movies");
  EXPECT_EQ(largest.limit, 20u);
  EXPECT_TRUE(std::get<rq::Largest>(built("largest", R"({"scope":"folders","extra":1})")).folders);
}

// The flag says whether the value is an upper bound. It moves a date to the end of its day and
// leaves a number of seconds as it is.
TEST(Arguments, TimeValues) {
  // Text after the day is ignored, so a time of day has no effect, and month and day need no
  // leading zeros. Days past the end of a month roll over: February 2024 has 29 days, so the 30th
  // is 1 March.
  const std::vector<std::tuple<Json, bool, std::int64_t>> ok = {
      {1700000000, true, 1700000000},
      {-5, false, -5},
      {"2024-03-01", false, midnight(2024, 3, 1)},
      {"2024-03-01", true, midnight(2024, 3, 1) + 86399},
      {"2024-03-01T08:00:00", false, midnight(2024, 3, 1)},
      {"2024-3-1", false, midnight(2024, 3, 1)},
      {"2024-02-30", false, midnight(2024, 3, 1)},
      {"+2024-3-+1", false, midnight(2024, 3, 1)},
      {"2024-03-01x", false, midnight(2024, 3, 1)},
  };
  for (const auto& [value, end, seconds] : ok) {
    auto t = tavo_mcp::time_value(value, end);
    ASSERT_TRUE(t.has_value()) << value << ": " << t.error();
    EXPECT_EQ(*t, seconds) << value;
  }
  const std::string wrong_type = "时间应为日期字符串或 unix 秒";
  // Two messages are told apart: one for values of the wrong type, one for text that is no date.
  // 1.7e9 is a whole number but parses as floating point, and 2^64 - 1 exceeds a signed 64-bit
  // integer, so both are type faults. The rejected text is quoted with its quotation marks
  // escaped.
  const std::vector<std::pair<Json, std::string>> faults = {
      {Json::parse("1.7e9"), wrong_type},
      {Json::parse("18446744073709551615"), wrong_type},
      {true, wrong_type},
      {nullptr, wrong_type},
      {Json::array(), wrong_type},
      {"2024/03/01", "无法解析日期 \"2024/03/01\"，请用 YYYY-MM-DD"},
      {"2024-03", "无法解析日期 \"2024-03\"，请用 YYYY-MM-DD"},
      {"2024--03-01", "无法解析日期 \"2024--03-01\"，请用 YYYY-MM-DD"},
      {"999999999999-01-01", "无法解析日期 \"999999999999-01-01\"，请用 YYYY-MM-DD"},
      {"a\"b", "无法解析日期 \"a\\\"b\"，请用 YYYY-MM-DD"},
  };
  for (const auto& [value, message] : faults) {
    auto t = tavo_mcp::time_value(value, true);
    ASSERT_FALSE(t.has_value()) << value;
    EXPECT_EQ(t.error(), message);
  }
}

TEST(Arguments, ReadLevelsSectionsAndPages) {
  // The members of `Read` are item, level, section, page. A level that is not a string falls back
  // to the outline, unlike an unknown string, which is refused.
  EXPECT_EQ(std::get<rq::Read>(built("read", R"({"item_id":5,"level":3})")),
            (rq::Read{5, tavo_ipc::ReadLevel::Outline, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<rq::Read>(built("read", R"({"item_id":5,"level":"full","page":2,"section":1})")),
            (rq::Read{5, tavo_ipc::ReadLevel::Full, 1u, 2u}));
  // 2^32 would keep the low bits as section 0: it saturates instead.
  EXPECT_EQ(
      std::get<rq::Read>(built("read", R"({"item_id":5,"level":"section","section":4294967296})")).section,
      4294967295u);
  // 2^63 - 1 is the largest id accepted; one more is reported as a missing id, not saturated like
  // a section.
  EXPECT_EQ(std::get<rq::Read>(built("read", R"({"item_id":9223372036854775807})")).item_id,
            std::numeric_limits<std::int64_t>::max());
}

// Names are passed on with their spaces. An unlisted facet such as "planet" goes through too, and
// a facet that is not a string is dropped.
TEST(Arguments, Tags) {
  EXPECT_EQ(
      std::get<rq::Tag>(built(
          "tag", R"({"item_id":1,"tags":[" a ",{"name":"B","facet":"planet"},{"name":"c","facet":1}]})")),
      (rq::Tag{1, {{" a ", std::nullopt}, {"B", "planet"}, {"c", std::nullopt}}}));
}

TEST(Arguments, FaultsAreRefusedWithTheirMessages) {
  // Each row has one expected message, so rows with two faults fix the order of the checks: with a
  // bad `from` and a bad `to`, `from` is reported. A single blank tag refuses the whole list, and
  // U+3000 counts as blank. An explicit null for `from` is present but of the wrong type, hence a
  // different message from an absent one.
  const std::vector<std::tuple<const char*, const char*, std::string>> cases = {
      {"Search", "{}", "未知工具 Search"},
      {"", "{}", "未知工具 "},
      {"search", "{}", "缺少 query"},
      {"search", R"({"query":5})", "缺少 query"},
      {"search", R"({"query":"q","filters":{"time":{"from":1.7e9}}})", "时间应为日期字符串或 unix 秒"},
      {"search", R"({"query":"q","filters":{"time":{"from":"x","to":2.5}}})",
       "无法解析日期 \"x\"，请用 YYYY-MM-DD"},
      {"read", "{}", "缺少 item_id"},
      {"read", R"({"item_id":5.0})", "缺少 item_id"},
      {"read", R"({"item_id":"5"})", "缺少 item_id"},
      {"read", R"({"item_id":9223372036854775808})", "缺少 item_id"},
      {"read", R"({"item_id":1,"level":"Section"})", "未知 level \"Section\""},
      {"read", R"({"item_id":1,"level":"section"})", "level=section 需要 section 参数（outline 里的 index）"},
      {"read", R"({"item_id":1,"level":"section","section":-1})",
       "level=section 需要 section 参数（outline 里的 index）"},
      {"timeline", R"({"to":1})", "缺少 from"},
      {"timeline", R"({"from":1})", "缺少 to"},
      {"timeline", R"({"from":"2024/03/01","to":1})", "无法解析日期 \"2024/03/01\"，请用 YYYY-MM-DD"},
      {"timeline", R"({"from":null,"to":1})", "时间应为日期字符串或 unix 秒"},
      {"similar", R"({"item_id":[1]})", "缺少 item_id"},
      {"tag", R"({"tags":["a"]})", "缺少 item_id"},
      {"tag", R"({"item_id":1})", "缺少 tags"},
      {"tag", R"({"item_id":1,"tags":"a"})", "缺少 tags"},
      {"tag", R"({"item_id":1,"tags":[]})", "tags 不能为空"},
      {"tag", R"({"item_id":1,"tags":["  "]})", "tags 不能为空"},
      {"tag", R"({"item_id":1,"tags":["a","\u3000"]})", "tags 不能为空"},
      {"tag", R"({"item_id":1,"tags":[{"facet":"client"}]})", "标签缺少 name"},
      {"tag", R"({"item_id":1,"tags":["a",5]})", "标签应为字符串或 {name, facet}"},
  };
  for (const auto& [tool, args, message] : cases) {
    auto r = tavo_mcp::build_request(tool, Json::parse(args));
    ASSERT_FALSE(r.has_value()) << tool << " " << args;
    EXPECT_EQ(r.error(), message) << tool << " " << args;
  }
  // Arguments that are not an object read as an object without members.
  EXPECT_EQ(tavo_mcp::build_request("search", Json::array()).error(), "缺少 query");
  // `status` needs no arguments, so even a string in their place is accepted.
  EXPECT_TRUE(tavo_mcp::build_request("status", "text").has_value());
}

// The code and the message are joined by a colon into one text item. Members are dumped in name
// order, so the comparison with fixed text is stable.
TEST(Arguments, ToolErrorShape) {
  EXPECT_EQ(tavo_mcp::tool_error("invalid_request", "缺少 query").dump(),
            R"({"content":[{"text":"invalid_request: 缺少 query","type":"text"}],"isError":true})");
}

}  // namespace
