// Record descriptions: each protocol record is described once, and its compact writer, its
// reader (object and array form) and its value form (value.hpp) all follow from that.
//
// Adding a record
// ---------------
//   struct TagInfo {
//     std::string name;
//     std::optional<std::string> facet;
//     float confidence = 0;
//     friend bool operator==(const TagInfo&, const TagInfo&) = default;
//   };
//   template <> struct tavo_ipc::json::Describe<TagInfo> {
//     static constexpr std::string_view name = "struct TagInfo";   // as reading errors name it
//     static constexpr auto members = std::make_tuple(            // in declaration order
//         required("name", &TagInfo::name),
//         nullable("facet", &TagInfo::facet),                      // element needed in arrays
//         defaulted("confidence", &TagInfo::confidence));
//   };
// Member rules (each member has exactly one):
//   required(name, &T::m)                 always written; missing fails "missing field `m`"
//   defaulted(name, &T::m [, make])       always written; missing takes make() or a value-
//                                         initialised default; may end an array early
//   nullable(name, &T::opt [, tail])      std::optional; written as null when absent; missing or
//                                         null reads as absent
//   left_out(name, &T::opt [, tail])      std::optional; not written when absent
// `tail` is Tail::MayBeMissing when the record allows the array form to end before this
// member (it is then absent); by default the element must be present.
// Member types: bool, the integer types (u8 u16 u32 u64 i8 i16 i32 i64 as the error texts
// name them), float (f32), double (f64), std::string, std::vector<X>, std::optional<X>,
// std::pair<X, Y> (a two-element array), an enumeration described by DescribeEnum, and any
// described record. No further code is needed.
//
// Adding an enumeration: the values must be 0..n-1 in declaration order.
//   template <> struct tavo_ipc::json::DescribeEnum<ReadLevel> {
//     static constexpr std::array<std::string_view, 3> names = {"outline", "section", "full"};
//   };
//
// Adding a union kind (request_describe.hpp, response_describe.hpp): a record whose Describe also has
//   static constexpr std::string_view tag = "hello_ack";   // the wire name in "type"
// with `name` "struct variant ResponseBody::HelloAck", listed in the union's `Kinds` variant
// at its place in the kinds table (that order is the order of the unknown-kind error text).
// A union tagged by another member than "type" says so in its DescribeUnion:
//   static constexpr UnionTag tag{"level", true};   // member name; the kind's index accepted
//
// How a union is read: in two passes over the text, never through a tree. Pass one walks the
// object (or array) directly: it checks all of it (syntax, strings, nesting), finds "type"
// wherever it stands and resolves the kind, so errors about the tag carry positions. Pass two
// re-reads the same object in buffered mode as the kind's record ("type" is then just a member
// the kind does not declare); its errors carry no position of their own and take the place
// just after the union object, or none when the union is the whole message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/text.hpp"

namespace tavo_ipc::json {

enum class Rule : std::uint8_t { Required, Defaulted, Nullable, LeftOut };
enum class Tail : std::uint8_t { Present, MayBeMissing };

template <class Record, class T>
struct Member {
  using type = T;
  std::string_view name;
  T Record::*field;
  Rule rule;
  bool may_be_missing;  // whether an array may end before this member
  T (*make_default)();  // the default of a defaulted member; null: T{}
};

template <class R, class T>
constexpr Member<R, T> required(std::string_view name, T R::*field) {
  return {name, field, Rule::Required, false, nullptr};
}
template <class R, class T>
constexpr Member<R, T> defaulted(std::string_view name, T R::*field, T (*make)() = nullptr) {
  return {name, field, Rule::Defaulted, true, make};
}
template <class R, class T>
constexpr Member<R, std::optional<T>> nullable(std::string_view name, std::optional<T> R::*field,
                                               Tail tail = Tail::Present) {
  return {name, field, Rule::Nullable, tail == Tail::MayBeMissing, nullptr};
}
template <class R, class T>
constexpr Member<R, std::optional<T>> left_out(std::string_view name, std::optional<T> R::*field,
                                               Tail tail = Tail::Present) {
  return {name, field, Rule::LeftOut, tail == Tail::MayBeMissing, nullptr};
}

template <class T>
struct Describe;  // records and union kinds: name, members (and tag for kinds)
template <class E>
struct DescribeEnum;  // enumerations: names
template <class U>
struct DescribeUnion;  // unions: expected ("internally tagged enum X"), optional tag; U::Kinds is the variant

// The member that names a union's kind, and whether the kind's index (an unsigned integer
// 0..n-1) may stand in place of its name.
struct UnionTag {
  std::string_view member = "type";
  bool by_index = false;
};

template <class T>
concept Record = requires {
  Describe<T>::name;
  Describe<T>::members;
};
template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  DescribeEnum<T>::names;
};
template <class T>
concept Union = requires {
  DescribeUnion<T>::expected;
  typename T::Kinds;
};

template <class U>
constexpr UnionTag union_tag() {
  if constexpr (requires { DescribeUnion<U>::tag; }) {
    return DescribeUnion<U>::tag;
  } else {
    return UnionTag{};
  }
}

// Codec<T>: `expected` (how errors name T), write(Writer&, const T&), read(Reader&, T&).
template <class T>
struct Codec;

// ---- reading helpers shared by every instantiation (describe.cpp)

// Reads an enumeration value: its wire name as a string, or an object whose single member is
// a wire name with the value null or {}.
bool read_enum_index(Reader& r, std::span<const std::string_view> names, std::size_t& index);
// Pass one over a union: checks the whole object or array and resolves its tag to a kind index.
bool scan_union_object(Reader& r, std::span<const std::string_view> tags, std::size_t& kind,
                       UnionTag how = {});
bool scan_union_array(Reader& r, Reader::Seq& seq, std::span<const std::string_view> tags, std::size_t& kind,
                      UnionTag how = {});
// "struct X with N elements": how array-form length errors name a record.
std::string array_form_name(std::string_view name, std::size_t members);
// Text as valid UTF-8 (each maximal invalid sequence replaced by U+FFFD), for the value form.
std::string lossy_utf8(std::string_view s);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr std::size_t member_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::members)>>;

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> member_names(std::index_sequence<I...>) {
  return {std::get<I>(Describe<T>::members).name...};
}

template <class T>
inline constexpr auto names_of = member_names<T>(std::make_index_sequence<member_count<T>>{});

template <class T, class M>
void write_member(Writer& w, const T& v, const M& m, bool& first) {
  const auto& value = v.*(m.field);
  if constexpr (is_optional<typename M::type>::value) {
    if (m.rule == Rule::LeftOut && !value) return;
  }
  if (!first) w.raw(',');
  first = false;
  w.key(m.name);
  Codec<typename M::type>::write(w, value);
}

template <class T, std::size_t... I>
void write_members(Writer& w, const T& v, bool& first, std::index_sequence<I...>) {
  (write_member(w, v, std::get<I>(Describe<T>::members), first), ...);
}

template <class T, class M>
void set_default(T& v, const M& m) {
  v.*(m.field) = m.make_default ? m.make_default() : typename M::type{};
}

template <class T, std::size_t... I>
int find_member([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((std::get<I>(Describe<T>::members).name == key ? (found = static_cast<int>(I), true) : false) ||
         ...);
  return found;
}

template <class T, std::size_t... I>
bool read_member_at(Reader& r, T& v, int index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((static_cast<int>(I) == index ? (ok = Codec<typename std::tuple_element_t<
                                              I, std::remove_cvref_t<decltype(Describe<T>::members)>>::type>::
                                              read(r, v.*(std::get<I>(Describe<T>::members).field)),
                                          true)
                                       : false) ||
         ...);
  return ok;
}

template <class T, class M>
bool settle_missing(Reader& r, T& v, const M& m, bool present) {
  if (present) return true;
  if (m.rule == Rule::Required) return r.missing_field(m.name);
  set_default(v, m);
  return true;
}

template <class T, std::size_t... I>
bool settle_all_missing(Reader& r, T& v, std::uint64_t seen, std::index_sequence<I...>) {
  return (settle_missing(r, v, std::get<I>(Describe<T>::members), ((seen >> I) & 1) != 0) && ...);
}

// The object form: members by name, in any order.
template <class T>
bool read_fields(Reader& r, T& v) {
  constexpr std::size_t n = member_count<T>;
  static_assert(n <= 64, "a record has at most 64 members");
  constexpr auto seq = std::make_index_sequence<n>{};
  std::uint64_t seen = 0;
  Reader::Seq state;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(state, has, key)) return false;
    if (!has) break;
    const int index = find_member<T>(key, seq);
    if (index < 0) {  // a member this record does not declare
      if (!r.object_colon() || !r.skip_value()) return false;
      continue;
    }
    if ((seen >> index) & 1) return r.duplicate_field(names_of<T>[static_cast<std::size_t>(index)]);
    seen |= std::uint64_t{1} << index;
    if (!r.object_colon() || !read_member_at(r, v, index, seq)) return false;
  }
  return settle_all_missing(r, v, seen, seq);
}

template <class T, class M>
bool read_element(Reader& r, T& v, const M& m, std::size_t index, Reader::Seq& seq, std::size_t& consumed) {
  bool has = false;
  if (!r.next_element(seq, has)) return false;
  if (!has) {
    if (!m.may_be_missing)
      return r.invalid_length(index, array_form_name(Describe<T>::name, member_count<T>));
    set_default(v, m);
    return true;
  }
  ++consumed;
  return Codec<typename M::type>::read(r, v.*(m.field));
}

// The array form: element i is member i; trailing members may be missing where allowed.
template <class T, std::size_t... I>
bool read_elements(Reader& r, T& v, Reader::Seq& seq, std::size_t& consumed, std::index_sequence<I...>) {
  return (read_element(r, v, std::get<I>(Describe<T>::members), I, seq, consumed) && ...);
}

template <class T>
bool read_elements(Reader& r, T& v, Reader::Seq& seq, std::size_t& consumed) {
  return read_elements(r, v, seq, consumed, std::make_index_sequence<member_count<T>>{});
}

template <class T>
bool read_record(Reader& r, T& v) {
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
  if (c == '{') {
    if (!r.enter()) return false;
    const bool ok = read_fields(r, v);
    r.leave();
    return r.end_map(ok);
  }
  if (c == '[') {
    if (!r.enter()) return false;
    Reader::Seq seq;
    std::size_t consumed = 0;
    const bool ok = read_elements(r, v, seq, consumed);
    r.leave();
    return r.end_seq(ok, seq, consumed);
  }
  return r.invalid_type_here(Describe<T>::name);
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.raw('{');
  bool first = true;
  write_members(w, v, first, std::make_index_sequence<member_count<T>>{});
  w.raw('}');
}

template <class V>
struct kind_tags;
template <class... K>
struct kind_tags<std::variant<K...>> {
  static constexpr std::array<std::string_view, sizeof...(K)> value = {Describe<K>::tag...};
};

// Pass two of a union: the kind's members from the buffered object or array.
template <class K, class U>
bool read_kind_as(Reader& r, bool array_form, U& u) {
  K& kind = u.template emplace<K>();
  if (!array_form) return read_record(r, kind);
  // The first element is the kind name that pass one already resolved.
  bool has = false;
  Reader::Seq seq;
  r.peek_ws();
  if (!r.enter() || !r.next_element(seq, has) || !r.skip_value()) return false;
  std::size_t consumed = 0;
  const bool ok = read_elements(r, kind, seq, consumed);
  r.leave();
  return r.end_seq(ok, seq, consumed);
}

template <class U, std::size_t... I>
bool read_kind(Reader& r, bool array_form, std::size_t kind, U& u, std::index_sequence<I...>) {
  bool ok = false;
  (void)((kind == I
              ? (ok = read_kind_as<std::variant_alternative_t<I, typename U::Kinds>>(r, array_form, u), true)
              : false) ||
         ...);
  return ok;
}

}  // namespace detail

// ---- the union operations (called by the Codec specialisations of request_codec.cpp and
// response_codec.cpp)

template <Union U>
void write_union(Writer& w, const U& u) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        w.raw('{');
        w.key(union_tag<U>().member);
        w.raw('"');
        w.raw(Describe<K>::tag);
        w.raw('"');
        bool first = false;
        detail::write_members(w, kind, first, std::make_index_sequence<detail::member_count<K>>{});
        w.raw('}');
      },
      static_cast<const typename U::Kinds&>(u));
}

template <Union U>
bool read_union(Reader& r, U& u) {
  using Kinds = typename U::Kinds;
  constexpr auto& tags = detail::kind_tags<Kinds>::value;
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
  if (c != '{' && c != '[') return r.invalid_type_here(DescribeUnion<U>::expected);
  const std::size_t start = r.offset();
  if (!r.enter()) return false;
  std::size_t kind = 0;
  Reader::Seq seq;
  constexpr UnionTag how = union_tag<U>();
  const bool ok =
      c == '{' ? scan_union_object(r, tags, kind, how) : scan_union_array(r, seq, tags, kind, how);
  r.leave();
  if (!(c == '{' ? r.end_map(ok) : r.end_seq(ok, seq, 0))) return false;
  Reader second(r.text(), Reader::Mode::Buffered, start);
  if (!detail::read_kind(second, c == '[', kind, u, std::make_index_sequence<std::variant_size_v<Kinds>>{})) {
    r.adopt_error(second);
    // Inside an enclosing value the error is placed here, just after the union object, before
    // the enclosing reader takes anything more (its closing bracket included). The union as
    // the whole message leaves it without a position.
    return r.nested() ? r.fix() : false;
  }
  return true;
}

// ---- codecs of the member types

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static constexpr std::string_view expected = integer_name<I>();
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.integer(static_cast<std::uint64_t>(v));
    }
  }
  static bool read(Reader& r, I& v) {
    Number n;
    if (!r.read_number(n, expected)) return false;
    if (n.kind == Number::Kind::Unsigned &&
        n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      v = static_cast<I>(n.u);
      return true;
    }
    if constexpr (std::is_signed_v<I>) {
      if (n.kind == Number::Kind::Signed && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        v = static_cast<I>(n.i);
        return true;
      }
    }
    return r.reject_number(n, expected);
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read(Reader& r, double& v) { return r.read_float(v, expected); }
};

template <>
struct Codec<float> {
  static constexpr std::string_view expected = "f32";
  static void write(Writer& w, float v) { w.f32(v); }
  static bool read(Reader& r, float& v) {
    double d = 0;
    if (!r.read_float(d, expected)) return false;
    // Beyond half a step above the largest float, rounding goes to infinity.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // (2 - 2^-24) * 2^127
    v = d >= kOverflow    ? std::numeric_limits<float>::infinity()
        : d <= -kOverflow ? -std::numeric_limits<float>::infinity()
                          : static_cast<float>(d);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read(Reader& r, std::optional<T>& v) {
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.raw(',');
      Codec<T>::write(w, v[i]);
    }
    w.raw(']');
  }
  static bool read(Reader& r, std::vector<T>& v) {
    const int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
    if (c != '[') return r.invalid_type_here(expected);
    if (!r.enter()) return false;
    v.clear();
    Reader::Seq seq;
    bool ok = true;
    for (bool has = true;;) {
      ok = r.next_element(seq, has);
      if (!ok || !has) break;
      T item{};
      ok = Codec<T>::read(r, item);
      if (!ok) break;
      v.push_back(std::move(item));
    }
    r.leave();
    return r.end_seq(ok, seq, v.size());
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.raw('[');
    Codec<A>::write(w, v.first);
    w.raw(',');
    Codec<B>::write(w, v.second);
    w.raw(']');
  }
  static bool read(Reader& r, std::pair<A, B>& v) {
    const int c = r.peek_ws();
    if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
    if (c != '[') return r.invalid_type_here(expected);
    if (!r.enter()) return false;
    Reader::Seq seq;
    const bool ok = element(r, seq, 0, v.first) && element(r, seq, 1, v.second);
    r.leave();
    return r.end_seq(ok, seq, 2);
  }

 private:
  template <class X>
  static bool element(Reader& r, Reader::Seq& seq, std::size_t index, X& out) {
    bool has = false;
    if (!r.next_element(seq, has)) return false;
    if (!has) return r.invalid_length(index, expected);
    return Codec<X>::read(r, out);
  }
};

template <Enumeration E>
struct Codec<E> {
  static constexpr auto& names = DescribeEnum<E>::names;
  static constexpr std::string_view expected = "string or map";
  static void write(Writer& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
  static bool read(Reader& r, E& v) {
    std::size_t index = 0;
    if (!read_enum_index(r, names, index)) return false;
    v = static_cast<E>(index);
    return true;
  }
};

template <Record T>
struct Codec<T> {
  static constexpr std::string_view expected = Describe<T>::name;
  static void write(Writer& w, const T& v) { detail::write_record(w, v); }
  static bool read(Reader& r, T& v) { return detail::read_record(r, v); }
};

// ---- whole messages

// Appends the compact JSON of `value` to `out`. Cannot fail.
template <class T>
void encode(const T& value, std::string& out) {
  Writer w(out);
  Codec<T>::write(w, value);
}

// Reads exactly one message of type T from the whole text (whitespace may surround it).
template <class T>
bool decode(std::string_view text, T& out, FrameError::Json& error) {
  Reader r(text);
  if (Codec<T>::read(r, out) && r.end_message()) return true;
  error = r.take_error();
  return false;
}

}  // namespace tavo_ipc::json
