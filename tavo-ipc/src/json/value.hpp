// The value form (tavo_ipc/value.hpp) of any described record, enumeration or union: a JSON
// value tree instead of text. Same members, names, values and null / left-out rules as the
// compact text, with two differences: object members are ordered by name in byte order
// (nlohmann's std::map), and a 32-bit float is widened to 64 bits first (0.1f shows as
// 0.10000000149011612); a non-finite float becomes null.
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/describe.hpp"

namespace tavo_ipc::json {

template <class T>
nlohmann::json to_value(const T& v);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T, std::size_t... I>
void add_members(nlohmann::json& object, const T& v, std::index_sequence<I...>) {
  [[maybe_unused]] const auto add = [&](const auto& m) {
    const auto& value = v.*(m.field);
    if constexpr (is_optional<typename std::remove_cvref_t<decltype(m)>::type>::value) {
      if (m.rule == Rule::LeftOut && !value) return;
    }
    object[std::string(m.name)] = to_value(value);
  };
  (add(std::get<I>(Describe<T>::members)), ...);
}

template <class T>
nlohmann::json record_value(const T& v) {
  nlohmann::json object = nlohmann::json::object();
  add_members(object, v, std::make_index_sequence<member_count<T>>{});
  return object;
}

}  // namespace detail

template <class T>
nlohmann::json to_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return lossy_utf8(v);  // a value tree must hold valid UTF-8 to be printed
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : v) array.push_back(to_value(item));
    return array;
  } else if constexpr (detail::is_pair<T>::value) {
    return nlohmann::json::array({to_value(v.first), to_value(v.second)});
  } else if constexpr (Enumeration<T>) {
    return std::string(DescribeEnum<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (Record<T>) {
    return detail::record_value(v);
  } else {
    static_assert(Union<T>, "no value form for this type");
    return std::visit(
        [](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          nlohmann::json object = detail::record_value(kind);
          object[std::string(union_tag<T>().member)] = std::string(Describe<K>::tag);
          return object;
        },
        static_cast<const typename T::Kinds&>(v));
  }
}

}  // namespace tavo_ipc::json
