// The non-template halves of the record machinery: enumerations, pass one over a union, and
// the names that length errors give.
#include "json/describe.hpp"

#include <fmt/format.h>

#include "tavo_platform/utf8.hpp"

namespace tavo_ipc::json {

namespace {

// Compares exact bytes, case included. The position found is what callers hand back as the index,
// so the order of names carries meaning; -1 means no match.
int find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// A kind given by its index, where the union allows it: 0..n-1 selects; a larger unsigned
// integer is out of range, and a negative or fractional number is no identifier at all.
bool read_tag_index(Reader& r, std::size_t count, std::size_t& kind) {
  Number n;
  // With a count of 3, 2 selects the third kind, 3 is reported against "variant index 0 <= i < 3",
  // and -1 or 1.5 is a type error.
  if (!r.read_number(n, "variant identifier")) return false;
  if (n.kind == Number::Kind::Unsigned && n.u < count) {
    kind = static_cast<std::size_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::Unsigned) {
    r.invalid_value(found_unsigned(n.u), fmt::format("variant index 0 <= i < {}", count));
  } else {
    r.invalid_type(n.kind == Number::Kind::Signed ? found_signed(n.i) : found_float(n.f),
                   "variant identifier");
  }
  return r.fix();
}

// The kind name of a union, read where it stands (the value of its tag, or the first element).
bool read_tag(Reader& r, std::span<const std::string_view> tags, std::size_t& kind, UnionTag how) {
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
  // Where indexes are not allowed, a number falls through to the type error below.
  if (how.by_index && (c == '-' || (c >= '0' && c <= '9'))) return read_tag_index(r, tags.size(), kind);
  if (c != '"') return r.invalid_type_here("variant identifier");
  std::string_view name;
  if (!r.read_string_view(name)) return false;
  const int found = find_name(tags, name);
  if (found < 0) {
    r.unknown_variant(name, tags);
    return r.fix();
  }
  kind = static_cast<std::size_t>(found);
  return true;
}

}  // namespace

// "struct Progress" with 2 members gives "struct Progress with 2 elements"; a single member drops
// the "s".
std::string array_form_name(std::string_view name, std::size_t members) {
  return fmt::format("{} with {} element{}", name, members, members == 1 ? "" : "s");
}

std::string lossy_utf8(std::string_view s) {
  return tavo_platform::utf8::to_lossy(s);
}

// Accepts two spellings: for IndexStatus, both "ready" and {"ready":null} give index 0.
bool read_enum_index(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    const int found = find_name(names, name);
    if (found < 0) {
      r.unknown_variant(name, names);
      return r.fix();
    }
    index = static_cast<std::size_t>(found);
    return true;
  }
  if (c != '{') return r.invalid_type_here("string or map");
  // An object naming the value: exactly one member, whose value is null or {}.
  if (!r.enter()) return false;
  Reader::Seq seq;
  bool has = false;
  std::string_view key;
  std::string name;
  std::size_t entries = 0, value_at = 0;
  for (;;) {
    if (!r.next_key(seq, has, key)) return false;
    if (!has) break;
    // Copied, because key is a view that the next next_key() call replaces, and the loop runs on
    // to the closing brace to count the members.
    if (++entries == 1) name.assign(key);
    if (!r.object_colon()) return false;
    // Remembers where the first value starts. It is only skipped here and judged later, once the
    // member count and the name have passed.
    if (entries == 1) value_at = r.offset();
    if (!r.skip_value()) return false;
  }
  r.leave();
  r.eat();
  // Comes before the name lookup, so {} and a two-member object get this error whatever their keys
  // are.
  if (entries != 1) {
    r.invalid_value("map", "map with a single key");
    return r.fix();
  }
  const int found = find_name(names, name);
  if (found < 0) {
    r.unknown_variant(name, names);
    return r.fix();
  }
  // A second reader over the same text looks back at the value while r stays past the object.
  // skip_value() has already accepted the value's syntax, so a leading 'n' can only be null.
  Reader value(r.text(), Reader::Mode::Buffered, value_at);
  const int v = value.peek_ws();
  bool empty_map = false;
  if (v == '{') {
    value.eat();
    empty_map = value.peek_ws() == '}';
  }
  if (v != 'n' && !empty_map) {
    if (v == '{') {
      r.invalid_type("map", "unit");
    } else {
      // The type error is raised on the reader that stands at the value, then moved to r, the one
      // the caller checks.
      value.invalid_type_here("unit");
      r.adopt_error(value);
    }
    return r.fix();
  }
  index = static_cast<std::size_t>(found);
  return true;
}

// Finds the kind wherever the tag member stands, stepping over the other members unread. It goes
// on to the end after finding the tag, so a second tag is refused as a duplicate even when it
// comes last.
bool scan_union_object(Reader& r, std::span<const std::string_view> tags, std::size_t& kind, UnionTag how) {
  Reader::Seq seq;
  bool has = false, tagged = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(seq, has, key)) return false;
    if (!has) break;
    if (key == how.member) {
      if (tagged) return r.duplicate_field(how.member);
      if (!r.object_colon() || !read_tag(r, tags, kind, how)) return false;
      tagged = true;
    } else if (!r.object_colon() || !r.skip_value()) {
      return false;
    }
  }
  if (!tagged) return r.missing_field(how.member);
  return true;
}

// In array form the tag has no name and must be the first element; an empty array therefore counts
// as a missing tag. The remaining elements are skipped, which checks only their syntax and leaves
// r at the array's end.
bool scan_union_array(Reader& r, Reader::Seq& seq, std::span<const std::string_view> tags, std::size_t& kind,
                      UnionTag how) {
  bool has = false;
  if (!r.next_element(seq, has)) return false;
  if (!has) return r.missing_field(how.member);
  if (!read_tag(r, tags, kind, how)) return false;
  for (;;) {
    if (!r.next_element(seq, has)) return false;
    if (!has) return true;
    if (!r.skip_value()) return false;
  }
}

}  // namespace tavo_ipc::json
