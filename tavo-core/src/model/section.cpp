// Section lists in JSON. nlohmann's DOM keeps only one of two members with the same name, so a
// repeated member is caught while parsing, by a callback that tracks the keys of each section
// object.
#include "tavo_core/model/section.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "tavo_platform/expected.hpp"

namespace tavo_core::model {

namespace {

using nlohmann::json;

// Thrown by the key-tracking callback to stop parsing at once. sections_from_json catches it and
// returns it as a "duplicate field" error, so it does not reach callers.
struct DuplicateMember {
  std::string name;
};

// Wording for error messages: numbers appear with their value, such as integer `300`, other types
// by type name alone.
std::string type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    default:
      return v.type_name();
  }
}

std::unexpected<store::StoreError> json_error(std::string message) {
  return std::unexpected(store::StoreError::json(std::move(message)));
}

// The parser stores a plain non-negative integer as unsigned, so -1 fails as an invalid value,
// while 1.5 or a string fails as an invalid type. An integer too big for 64 bits is parsed as
// floating point and also ends up as an invalid type. `type` is only message text; `max` does the
// range check.
std::expected<std::uint64_t, store::StoreError> read_unsigned(const json& v, std::string_view field,
                                                              std::uint64_t max, std::string_view type) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer()) {
      return json_error(fmt::format("invalid value: {}, expected {} for `{}`", type_text(v), type, field));
    }
    return json_error(fmt::format("invalid type: {}, expected {} for `{}`", type_text(v), type, field));
  }
  auto n = v.get<std::uint64_t>();
  // Without this check the caller's narrowing cast would wrap: a level of 256 would turn into 0.
  if (n > max) {
    return json_error(fmt::format("invalid value: integer `{}`, expected {} for `{}`", n, type, field));
  }
  return n;
}

// Fills one section from its four values, in the order title, level, chunk_from, chunk_to.
std::expected<Section, store::StoreError> from_values(const json& title, const json& level, const json& from,
                                                      const json& to) {
  if (!title.is_string()) {
    return json_error(fmt::format("invalid type: {}, expected a string for `title`", type_text(title)));
  }
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  const auto lv = TAVO_TRY(read_unsigned(level, "level", std::numeric_limits<std::uint8_t>::max(), "u8"));
  const auto f = TAVO_TRY(read_unsigned(from, "chunk_from", u32max, "u32"));
  const auto t = TAVO_TRY(read_unsigned(to, "chunk_to", u32max, "u32"));
  // The casts lose nothing, since each number was held to the maximum of its own type above.
  return Section{title.get<std::string>(), static_cast<std::uint8_t>(lv), static_cast<std::uint32_t>(f),
                 static_cast<std::uint32_t>(t)};
}

std::expected<Section, store::StoreError> from_element(const json& e) {
  static constexpr const char* kFields[] = {"title", "level", "chunk_from", "chunk_to"};
  // A section may be an object or a positional array: ["Intro", 1, 0, 3] reads as title, level,
  // chunk_from, chunk_to. The array must have exactly four elements, whereas an object may carry
  // extra members.
  if (e.is_array()) {
    if (e.size() != 4) {
      return json_error(fmt::format("invalid length {}, expected struct Section with 4 elements", e.size()));
    }
    return from_values(e[0], e[1], e[2], e[3]);
  }
  if (!e.is_object()) {
    return json_error(fmt::format("invalid type: {}, expected struct Section", type_text(e)));
  }
  // Checked before the at() calls below, which throw on a missing key, outside the try block
  // around the parse. A member holding null counts as present and fails later as an invalid type.
  for (const char* field : kFields) {
    if (!e.contains(field)) return json_error(fmt::format("missing field `{}`", field));
  }
  return from_values(e.at("title"), e.at("level"), e.at("chunk_from"), e.at("chunk_to"));
}

}  // namespace

// Assembled as text so the members keep the order title, level, chunk_from, chunk_to; a default
// json object would sort them by name. No sections gives [].
std::string sections_to_json(std::span<const Section> sections) {
  std::string out = "[";
  for (const Section& s : sections) {
    // Length 1 means only the opening bracket is there, so the first section gets no comma before
    // it.
    if (out.size() > 1) out += ',';
    out += R"({"title":)";
    // The replace handler turns invalid UTF-8 in a title into U+FFFD; the default handler would
    // throw.
    out += json(s.title).dump(-1, ' ', false, json::error_handler_t::replace);
    out += fmt::format(R"(,"level":{},"chunk_from":{},"chunk_to":{}}})", s.level, s.chunk_from, s.chunk_to);
  }
  out += ']';
  return out;
}

// Parses the whole text first, then converts the elements in order. One bad element fails the
// call, so callers get the full list or an error, not a partial list.
std::expected<std::vector<Section>, store::StoreError> sections_from_json(std::string_view text) {
  // Open containers while parsing. Only the members of a section object (an object directly in
  // the top-level array) are checked, and only the four that are read: unknown members, and
  // anything nested inside them, are ignored whatever they hold.
  struct Open {
    bool section = false;
    std::set<std::string> seen;
  };
  std::vector<Open> open;
  auto track_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::array_start:
      case json::parse_event_t::object_start:
        // The test runs before the push, so a size of 1 means only the outermost container is
        // open. In [{"title": "A"}] the array arrives at size 0 and the object at size 1, which
        // marks it as a section; an object nested inside that one arrives at size 2 and is not
        // marked.
        open.push_back({event == json::parse_event_t::object_start && open.size() == 1, {}});
        break;
      case json::parse_event_t::array_end:
      case json::parse_event_t::object_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        if (open.back().section) {
          auto name = parsed.get<std::string>();
          bool known = name == "title" || name == "level" || name == "chunk_from" || name == "chunk_to";
          // insert reports false for a name already seen. Throwing is what ends the parse:
          // returning false would only drop the member and carry on.
          if (known && !open.back().seen.insert(name).second) throw DuplicateMember{name};
        }
        break;
      default:
        break;
    }
    // Keeps each value in the document; the callback only observes.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), track_keys);
  } catch (const DuplicateMember& d) {
    return json_error(fmt::format("duplicate field `{}`", d.name));
  } catch (const json::exception& e) {
    return json_error(e.what());
  }
  if (!doc.is_array()) {
    return json_error(fmt::format("invalid type: {}, expected a sequence", type_text(doc)));
  }
  std::vector<Section> out;
  out.reserve(doc.size());
  for (const json& e : doc) {
    out.push_back(TAVO_TRY(from_element(e)));
  }
  return out;
}

}  // namespace tavo_core::model
