// Seeded random values of any described record, enumeration or union, and a test-only writer
// of the array form (which nothing in the system writes but every reader accepts).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "message_codec.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_ipc::testing {

using json::detail::is_pair;
using json::detail::is_vector;

// Draws values by looking at the type's description and filling it member by member. The sequence
// depends on the seed alone: the engine's output is fixed by the C++ standard, and plain
// remainders are used instead of the library's distributions, whose results may differ between
// libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}

  // A number from 0 to n - 1. For n of 0 the result is 0 and the generator does not advance.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // True about once in `one_in` draws: chance(3) holds when the remainder by 3 is 0.
  bool chance(unsigned one_in) { return below(one_in) == 0; }

  template <class T>
  void fill(T& v) {
    using json::detail::is_optional;
    // Must come before the integral branch, since bool is an integral type as well.
    if constexpr (std::is_same_v<T, bool>) {
      v = chance(2);
    } else if constexpr (std::is_integral_v<T>) {
      v = integer<T>();
    } else if constexpr (std::is_same_v<T, float>) {
      v = real();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (is_optional<T>::value) {
      // Empty one time in three. Otherwise the value is created in place and then filled.
      if (chance(3)) {
        v.reset();
      } else {
        fill(v.emplace());
      }
    } else if constexpr (is_vector<T>::value) {
      v.clear();
      // Up to three elements, but none once four lists are already open around this one. Without
      // the bound, a type that contains lists of itself could grow without end.
      const std::size_t n = depth_ > 3 ? 0 : below(4);
      ++depth_;
      for (std::size_t i = 0; i < n; ++i) fill(v.emplace_back());
      --depth_;
    } else if constexpr (is_pair<T>::value) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (json::Enumeration<T>) {
      // Turns a position in the name table into the enumerator, so the enumerators must be
      // numbered from 0 without gaps.
      v = static_cast<T>(below(json::DescribeEnum<T>::names.size()));
    } else if constexpr (json::Record<T>) {
      std::apply([&](const auto&... m) { (fill(v.*(m.field)), ...); }, json::Describe<T>::members);
    } else {
      static_assert(json::Union<T>, "no random values for this type");
      fill_kind(v, below(std::variant_size_v<typename T::Kinds>));
    }
  }

  // A union value of the kind at `index`, its members random.
  template <class U>
  void fill_kind(U& u, std::size_t index) {
    // The index is known only at run time but emplace needs it as a template argument, so the
    // helper compares it with each possible index.
    fill_kind_at(u, index, std::make_index_sequence<std::variant_size_v<typename U::Kinds>>{});
  }

  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }

 private:
  // The fold stops at the first match. An index past the last kind matches nothing and leaves the
  // value as it was.
  template <class U, std::size_t... I>
  void fill_kind_at(U& u, std::size_t index, std::index_sequence<I...>) {
    (void)((index == I ? (fill(u.template emplace<I>()), true) : false) || ...);
  }

  template <class T>
  T integer() {
    using L = std::numeric_limits<T>;
    // Two thirds of the draws are chosen edge cases or small numbers, the rest arbitrary bits cut
    // to the width of T. For an unsigned type the minimum is 0 too, so 0 comes up more often.
    switch (below(6)) {
      case 0:
        return L::min();
      case 1:
        return L::max();
      case 2:
        return 0;
      case 3:
        return static_cast<T>(below(100));
      default:
        return static_cast<T>(rng_());
    }
  }

  float real() {
    switch (below(5)) {
      case 0:
        return 0.1f;
      case 1:
        return std::numeric_limits<float>::denorm_min();
      case 2:
        return -std::numeric_limits<float>::max();
      default:
        // Draws bit patterns until one is finite. NaN and infinity have no JSON number, and NaN
        // would not even compare equal to itself after a round trip.
        for (;;) {
          const auto bits = static_cast<std::uint32_t>(rng_());
          float f;
          static_assert(sizeof f == sizeof bits);
          __builtin_memcpy(&f, &bits, sizeof f);
          if (std::isfinite(f)) return f;
        }
    }
  }

  // Valid UTF-8 from every width: controls and the characters JSON escapes, Chinese text,
  // line and paragraph separators, and characters beyond the basic plane.
  std::string text() {
    static const char32_t pool[] = {U'a',  U'Z',  U'0',    U' ',      U'"',      U'\\', U'/',
                                    U'\n', U'\t', U'\x01', U'\x1f',   U'\x7f',   U'é',  U'中',
                                    U'文', U'，', U'（',   U'\u2028', U'\uFFFF', U'😀',  U'\U0010FFFF'};
    std::string out;
    // Zero to six characters, so empty strings occur as well.
    const std::size_t n = below(7);
    for (std::size_t i = 0; i < n; ++i) tavo_platform::utf8::append(out, pool[below(std::size(pool))]);
    return out;
  }

  std::mt19937_64 rng_;
  // How many lists are being filled at the moment; it is back at its old value when a fill ends.
  int depth_ = 0;
};

// Writes `v` with every record and union in the array form. Trailing members that the array
// form may leave out are left out when they hold their default and `rng` says so.
class ArrayWriter {
 public:
  // Keeps a reference, so the generator must outlive the writer. Its draws also advance the
  // caller's sequence.
  explicit ArrayWriter(Random& rng) : rng_(rng) {}

  template <class T>
  void write(json::Writer& w, const T& v) {
    using json::detail::is_optional;
    if constexpr (is_optional<T>::value) {
      if (v) {
        write(w, *v);
      } else {
        // An empty optional still needs an element, or the members after it would move up one
        // position.
        w.null();
      }
    } else if constexpr (is_vector<T>::value) {
      w.raw('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) w.raw(',');
        write(w, v[i]);
      }
      w.raw(']');
    } else if constexpr (json::Record<T> && !json::Enumeration<T>) {
      w.raw('[');
      members(w, v, true);
      w.raw(']');
    } else if constexpr (json::Union<T>) {
      std::visit(
          [&](const auto& kind) {
            w.raw('[');
            json::Codec<std::string>::write(w,
                                            std::string(json::Describe<std::decay_t<decltype(kind)>>::tag));
            // The tag is already written, so even the first member needs a comma before it.
            members(w, kind, false);
            w.raw(']');
          },
          static_cast<const typename T::Kinds&>(v));
    } else {
      json::Codec<T>::write(w, v);
    }
  }

 private:
  template <class T>
  void members(json::Writer& w, const T& v, bool first) {
    constexpr auto& ms = json::Describe<T>::members;
    std::size_t keep = std::tuple_size_v<std::remove_cvref_t<decltype(ms)>>;
    // How many trailing members may go: each may be missing and holds its default.
    std::size_t droppable = 0;
    // Any member that has to stay resets the count, which leaves only the run at the end. For
    // members that are droppable, fixed, droppable, droppable it goes 1, 0, 1, 2.
    std::apply([&](const auto&... m) { ((droppable = may_drop(v, m) ? droppable + 1 : 0), ...); }, ms);
    // With a count of 2, the draw removes 0, 1 or 2 members from the end.
    if (droppable > 0 && rng_.chance(2)) keep -= rng_.below(droppable + 1);
    std::size_t index = 0;
    std::apply(
        [&](const auto&... m) {
          (((index++ < keep) ? (first ? void() : w.raw(','), first = false, write(w, v.*(m.field))) : void()),
           ...);
        },
        ms);
  }

  template <class T, class M>
  static bool may_drop(const T& v, const M& m) {
    if (!m.may_be_missing) return false;
    using F = typename M::type;
    // The member's own default where it has one, otherwise the empty value of its type. Leaving
    // out anything else would change what is read back.
    const F fallback = m.make_default ? m.make_default() : F{};
    return v.*(m.field) == fallback;
  }

  Random& rng_;
};

}  // namespace tavo_ipc::testing
