// Reading a tool call's arguments into one request. The readers take what fits and fall back to
// defaults for what does not; only the faults of the catalogue's contract refuse a call.
//
// Numbers: a count (limit, min_size, section, page) is a JSON integer of 0 or more; section,
// page and the timeline limit travel as 32-bit numbers and saturate at 2^32 − 1 (keeping the
// low bits would turn 4294967296 into section 0).
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tavo_core/timefmt.hpp"
#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"
#include "text.hpp"

namespace tavo_mcp {

namespace {

using tavo_ipc::RequestBody;
namespace request = tavo_ipc::request;

// Gives a shared null for a missing member or a non-object, so callers can go straight to a type
// check. Absent and explicit null look alike here; `has` tells them apart. The result refers into
// `object` and must not outlive it.
const Json& member(const Json& object, std::string_view name) {
  static const Json absent;  // a null that is never written
  if (!object.is_object()) return absent;
  const auto it = object.find(name);
  return it == object.end() ? absent : *it;
}

// An explicit null counts as present: {"from": null} gets past the "缺少 from" check and is then
// refused by time_value for its type.
bool has(const Json& object, std::string_view name) {
  return object.is_object() && object.contains(name);
}

std::optional<std::int64_t> item_id(const Json& value) {
  // The unsigned case must come first, because is_number_integer is true for unsigned values too;
  // 9223372036854775808 would otherwise turn negative instead of giving none.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Negative numbers, floats such as 10.0 and numeric texts give none, which callers turn into a
// default or a missing argument.
std::optional<std::uint64_t> count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> count32(const Json& value) {
  const auto n = count(value);
  if (!n) return std::nullopt;
  // The minimum is taken in 64 bits, before the cast: 4294967296 becomes 4294967295, not 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// With max 50 and fallback 10: 0 gives 1, 500 gives 50, and -3 or "20" gives 10. A number out of
// range is pulled in; only what is not a count gets the fallback.
std::uint32_t clamped_limit(const Json& value, std::uint32_t max, std::uint32_t fallback) {
  const auto n = count(value);
  if (!n) return fallback;
  if (*n == 0) return 1;
  return *n > max ? max : static_cast<std::uint32_t>(*n);
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A quoted string literal: double quotes, backslash escapes (JSON's, which are Rust's debug
// escapes for the usual characters).
std::string quoted(const std::string& text) {
  // The replace handler matters: by default dump throws on invalid UTF-8. Non-ASCII characters
  // stay as they are, because ensure_ascii is false.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result the same whatever the machine's language; under Turkish rules
  // "I" would become a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Digits with an optional leading "+", fitting 64 bits (a piece of a date split at "-" never
// holds a sign of its own).
std::optional<std::int64_t> parse_i64(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // Catches an empty text and a lone "+". An empty piece also comes from two dashes in a row or
  // from a leading dash, so "-2024-01-01" is no date.
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, so a number above 9223372036854775807 gives none instead of
    // wrapping.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return value;
}

// Splits the text at its dashes into exactly three numbers. Shorter spellings such as "2024-3-1"
// work, but "2024-3-1 08:00" is cut to "2024-3-1 0", and the piece "1 0" is no number.
std::optional<std::int64_t> date_seconds(const std::string& text, bool end_of_day) {
  std::string_view head = text;
  // Ten bytes when a character begins at the eleventh ("2024-03-01T08:00:00" reads as its date).
  if (head.size() > 10 && (static_cast<unsigned char>(head[10]) & 0xC0) != 0x80) head = head.substr(0, 10);
  std::int64_t parts[3];
  std::size_t n = 0;
  while (true) {
    const auto dash = head.find('-');
    const std::string_view piece = head.substr(0, dash);
    // Stops a fourth piece before it could be stored past the end of `parts`; "1-2-3-4" is refused
    // here.
    if (n == 3) return std::nullopt;
    const auto value = parse_i64(piece);
    if (!value) return std::nullopt;
    parts[n++] = *value;
    if (dash == std::string_view::npos) break;
    head.remove_prefix(dash + 1);
  }
  if (n != 3) return std::nullopt;
  // Days become seconds at UTC midnight, and taking off the offset gives local midnight. For
  // 1970-01-02 with an offset of 28800: 86400 − 28800 = 57600.
  const std::int64_t days = tavo_core::timefmt::days_from_civil(parts[0], parts[1], parts[2]);
  std::int64_t start = 0;
  // A date beyond the 64-bit seconds range is no date (never a wrapped time).
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &start) ||
      __builtin_sub_overflow(start, std::int64_t{tavo_core::timefmt::local_offset()}, &start))
    return std::nullopt;
  // 86399 is one less than a day's seconds, so the result is the day's last second and a range
  // ending there includes the whole day.
  if (end_of_day && __builtin_add_overflow(start, std::int64_t{86399}, &start)) return std::nullopt;
  return start;
}

// Kinds and sources are lower-cased, while tags and the path prefix keep their case. If `filters`
// is no object, the lists come out empty and the prefix unset.
void fill_lists(tavo_ipc::Filters& f, const Json& filters) {
  f.kinds = str_list(member(filters, "kinds"));
  f.exclude_kinds = str_list(member(filters, "exclude_kinds"));
  f.sources = str_list(member(filters, "sources"));
  f.path_prefix = optional_text(member(filters, "path_prefix"));
  f.tags = tag_names(member(filters, "tags"));
}

std::expected<RequestBody, std::string> read_request(const Json& args) {
  const auto id = item_id(member(args, "item_id"));
  if (!id) return std::unexpected("缺少 item_id");
  request::Read r;
  r.item_id = *id;
  // A level that is absent or not a string leaves the request's own default; a string must match
  // one of the three names exactly or the call is refused.
  if (const Json& level = member(args, "level"); level.is_string()) {
    const auto text = level.get<std::string>();
    if (text == "outline") {
      r.level = tavo_ipc::ReadLevel::Outline;
    } else if (text == "section") {
      r.level = tavo_ipc::ReadLevel::Section;
    } else if (text == "full") {
      r.level = tavo_ipc::ReadLevel::Full;
    } else {
      return std::unexpected("未知 level " + quoted(text));
    }
  }
  r.section = count32(member(args, "section"));
  r.page = count32(member(args, "page"));
  // Tests whether a section was read, not its value, so section 0 is fine. A section of -1 or "2"
  // counts as missing, because count32 gives none for it.
  if (r.level == tavo_ipc::ReadLevel::Section && !r.section)
    return std::unexpected("level=section 需要 section 参数（outline 里的 index）");
  return r;
}

std::expected<RequestBody, std::string> timeline_request(const Json& args) {
  // `from` is checked completely before `to` is looked at, so when both are faulty the message is
  // about `from`.
  if (!has(args, "from")) return std::unexpected("缺少 from");
  request::Timeline t;
  auto from = time_value(member(args, "from"), false);
  if (!from) return std::unexpected(std::move(from.error()));
  if (!has(args, "to")) return std::unexpected("缺少 to");
  // End of day is asked for here, so the same date in `from` and `to` covers that whole day.
  auto to = time_value(member(args, "to"), true);
  if (!to) return std::unexpected(std::move(to.error()));
  t.from = *from;
  t.to = *to;
  if (has(args, "filters")) t.filters = simple_filters(member(args, "filters"));
  // Unlike the other tools' limits, this one gets no default and no cap of its own: without a
  // usable count it stays unset.
  t.limit = count32(member(args, "limit"));
  return t;
}

std::expected<RequestBody, std::string> tag_tool_request(const Json& args) {
  const auto id = item_id(member(args, "item_id"));
  if (!id) return std::unexpected("缺少 item_id");
  const Json& tags = member(args, "tags");
  // Checked here because tag_request would report a non-array as an empty list, which is a
  // different message.
  if (!tags.is_array()) return std::unexpected("缺少 tags");
  auto inputs = tag_request(tags);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return request::Tag{*id, std::move(*inputs)};
}

}  // namespace

std::expected<std::int64_t, std::string> time_value(const Json& value, bool end_of_day) {
  // True for signed and unsigned integers alike, so item_id fails only above the signed 64-bit
  // range. Integers ignore `end_of_day`; a float such as 1.5 falls through to the last return.
  if (value.is_number_integer()) {
    if (auto v = item_id(value)) return *v;
    return std::unexpected("时间应为日期字符串或 unix 秒");
  }
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (auto seconds = date_seconds(text, end_of_day)) return *seconds;
    return std::unexpected("无法解析日期 " + quoted(text) + "，请用 YYYY-MM-DD");
  }
  return std::unexpected("时间应为日期字符串或 unix 秒");
}

std::vector<std::string> tag_names(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Filtering is left to tag_names, so both lists skip the same elements: ["PDF", 1, "Doc"] gives
// "pdf" and "doc".
std::vector<std::string> str_list(const Json& value) {
  auto out = tag_names(value);
  for (auto& s : out) s = lower(s);
  return out;
}

// A "time" member in the filters is not looked at; the timeline takes its range from its own
// `from` and `to`.
tavo_ipc::Filters simple_filters(const Json& filters) {
  tavo_ipc::Filters f;
  fill_lists(f, filters);
  return f;
}

std::expected<request::Search, std::string> search_request(const Json& args) {
  const Json& query = member(args, "query");
  if (!query.is_string()) return std::unexpected("缺少 query");
  request::Search s;
  s.query = query.get<std::string>();
  s.limit = clamped_limit(member(args, "limit"), 50, 10);
  if (!has(args, "filters")) return s;
  const Json& filters = member(args, "filters");
  fill_lists(s.filters, filters);
  // Any present `time` sets a range, even one that is no object: both ends then keep the values
  // below.
  if (has(filters, "time")) {
    const Json& time = member(filters, "time");
    // The ends used when one is not given: a `time` with only "from" runs from there to one below
    // the largest 64-bit value.
    std::int64_t from = 0, to = std::numeric_limits<std::int64_t>::max() - 1;
    if (has(time, "from")) {
      auto v = time_value(member(time, "from"), false);
      if (!v) return std::unexpected(std::move(v.error()));
      from = *v;
    }
    if (has(time, "to")) {
      auto v = time_value(member(time, "to"), true);
      if (!v) return std::unexpected(std::move(v.error()));
      to = *v;
    }
    s.filters.time = std::pair{from, to};
  }
  return s;
}

std::expected<std::vector<tavo_ipc::TagInput>, std::string> tag_request(const Json& tags) {
  std::vector<tavo_ipc::TagInput> out;
  if (tags.is_array()) {
    for (const auto& element : tags) {
      if (element.is_string()) {
        out.push_back({element.get<std::string>(), std::nullopt});
      } else if (element.is_object()) {
        const Json& name = member(element, "name");
        if (!name.is_string()) return std::unexpected("标签缺少 name");
        // A facet that is not a string is dropped silently, whereas a missing or non-string name
        // refuses the whole call.
        out.push_back({name.get<std::string>(), optional_text(member(element, "facet"))});
      } else {
        return std::unexpected("标签应为字符串或 {name, facet}");
      }
    }
  }
  // A value that is no array also ends here, with nothing collected. Blank names are checked after
  // the loop, so a malformed element is reported before a blank one, wherever they stand.
  if (out.empty()) return std::unexpected("tags 不能为空");
  for (const auto& t : out)
    if (is_blank(t.name)) return std::unexpected("tags 不能为空");
  return out;
}

// Only the chosen tool's arguments are read. `args` may be any JSON value, since the readers go
// through member and has, which treat a non-object as having no members.
std::expected<RequestBody, std::string> build_request(std::string_view name, const Json& args) {
  if (name == "search") {
    auto s = search_request(args);
    if (!s) return std::unexpected(std::move(s.error()));
    return RequestBody(std::move(*s));
  }
  if (name == "read") return read_request(args);
  if (name == "status") return request::Status{};
  if (name == "timeline") return timeline_request(args);
  if (name == "similar") {
    const auto id = item_id(member(args, "item_id"));
    if (!id) return std::unexpected("缺少 item_id");
    return request::Similar{*id, clamped_limit(member(args, "limit"), 50, 10)};
  }
  if (name == "largest") {
    request::Largest l;
    const Json& scope = member(args, "scope");
    // Only the exact text "folders" selects folders; any other scope, a misspelt one included,
    // leaves the flag false instead of refusing the call.
    l.folders = scope.is_string() && scope.get<std::string>() == "folders";
    l.path = optional_text(member(args, "path"));
    l.filters.kinds = str_list(member(args, "kinds"));
    // A missing, negative or non-integer size becomes 0.
    l.min_size = count(member(args, "min_size")).value_or(0);
    l.limit = clamped_limit(member(args, "limit"), 100, 20);
    return l;
  }
  if (name == "duplicates") {
    return request::FileDuplicates{count(member(args, "min_size")).value_or(0),
                                   clamped_limit(member(args, "limit"), 100, 20)};
  }
  if (name == "tag") return tag_tool_request(args);
  return std::unexpected("未知工具 " + std::string(name));
}

Json tool_error(std::string_view kind, std::string_view message) {
  std::string text(kind);
  text += ": ";
  text += message;
  // Json::array keeps the content an array although it has one element; with plain braces the type
  // would be left to deduction.
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", true}};
}

}  // namespace tavo_mcp
