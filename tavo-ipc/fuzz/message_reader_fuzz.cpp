// Fuzzes the message reader with every message type the socket and the HTTP interface read.
// Properties checked beyond "no crash, no sanitizer report":
//   - a failure has a message, and its position (if any) lies inside the text;
//   - an accepted text is valid JSON (nlohmann agrees);
//   - what was read writes back to a text that reads as the same value and writes the same;
//   - an answer's value form holds what its compact text holds (floats compared as 32-bit).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "../tests/responses/value_compare.hpp"
#include "json/envelope_describe.hpp"
#include "json/value.hpp"
#include "tavo_ipc/envelope.hpp"

namespace {

using namespace tavo_ipc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

using tavo_ipc::testing::same_value;

// Whether a value holds a float that is not finite. A number beyond the 32-bit range reads as
// an infinite score, which is written as null, which no reader takes for a score: such a value
// does not survive a round trip, by design.
template <class T>
bool has_non_finite(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else if constexpr (json::detail::is_optional<T>::value) {
    return v && has_non_finite(*v);
  } else if constexpr (json::detail::is_vector<T>::value) {
    return std::any_of(v.begin(), v.end(), [](const auto& x) { return has_non_finite(x); });
  } else if constexpr (json::detail::is_pair<T>::value) {
    return has_non_finite(v.first) || has_non_finite(v.second);
  } else if constexpr (json::Record<T>) {
    return std::apply([&](const auto&... m) { return (has_non_finite(v.*(m.field)) || ...); },
                      json::Describe<T>::members);
  } else if constexpr (json::Union<T>) {
    return std::visit([](const auto& kind) { return has_non_finite(kind); },
                      static_cast<const typename T::Kinds&>(v));
  } else if constexpr (std::is_same_v<T, ResponseResult>) {
    return std::visit([](const auto& x) { return has_non_finite(x); }, v);
  } else {
    return false;
  }
}

template <class T>
void check(std::string_view text) {
  T value{};
  FrameError::Json error;
  if (!json::decode(text, value, error)) {
    require(!error.message.empty());
    if (error.has_position()) {
      const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      require(error.line <= lines + 1 && error.column <= text.size());
    }
    return;
  }
  require(nlohmann::json::accept(text));
  std::string written;
  json::encode(value, written);
  T again{};
  if (has_non_finite(value)) {
    require(!json::decode(written, again, error));
    return;
  }
  require(json::decode(written, again, error));
  require(again == value);
  std::string rewritten;
  json::encode(again, rewritten);
  require(rewritten == written);
  if constexpr (std::is_same_v<T, ResponseBody> || std::is_same_v<T, ReadContent>) {
    require(same_value(json::to_value(value), nlohmann::json::parse(written)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Request>(text);
  check<Response>(text);
  check<RequestBody>(text);
  check<ResponseBody>(text);
  check<ReadContent>(text);
  check<IpcError>(text);
  return 0;
}
