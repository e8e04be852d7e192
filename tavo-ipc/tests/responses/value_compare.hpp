// Compares a record's value form with its compact text parsed back: the same members, nulls and
// left-out members. 32-bit floats are widened in one and printed shortest in the other, so both
// must name the same 32-bit value; integers compare by value, since text does not keep whether
// one was written signed or unsigned. Used by the round-trip tests and the fuzz target.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace tavo_ipc::testing {

inline bool same_value(const nlohmann::json& value, const nlohmann::json& parsed) {
  if (value.is_number_float() || parsed.is_number_float()) {
    return value.is_number() && parsed.is_number() &&
           static_cast<float>(value.get<double>()) == static_cast<float>(parsed.get<double>());
  }
  if (value.is_number() && parsed.is_number()) return value == parsed;
  if (value.type() != parsed.type() || value.size() != parsed.size()) return false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!parsed.contains(it.key()) || !same_value(it.value(), parsed[it.key()])) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!same_value(value[i], parsed[i])) return false;
    }
    return true;
  }
  return value == parsed;
}

}  // namespace tavo_ipc::testing
