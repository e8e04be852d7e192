// Fuzzes the message reader with every message type the socket and the HTTP interface read.
// Properties checked beyond "no crash, no sanitizer report":
//   - a failure has a message, and its position (if any) lies inside the text;
//   - an accepted text is valid JSON (nlohmann agrees);
//   - what was read writes back to a text that reads as the same value and writes the same.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavo_ipc/envelope.hpp"

namespace {

using namespace tavo_ipc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <class T>
void check(std::string_view text) {
  T value{};
  json::JsonError error;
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
  require(json::decode(written, again, error));
  require(again == value);
  std::string rewritten;
  json::encode(again, rewritten);
  require(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Request>(text);
  check<Response>(text);
  check<RequestBody>(text);
  check<ResponseBody>(text);
  check<IpcError>(text);
  return 0;
}
