// The desktop command bridge.
//
// The request reader works on text, so the argument's "body" value is printed compactly and
// read again by the same reader in its buffered mode, which gives errors no position — as a
// value has none. Printing a value that came from parsed JSON cannot change what the reader
// sees: numbers keep their kind (nlohmann keeps unsigned, signed and floating values apart
// and prints each so that it reads back to the same value; only "-0" comes out as the integer
// 0, which a page cannot send anyway, as JSON.stringify(-0) is "0") and strings are valid UTF-8.
// The buffered mode does not count nesting (it normally re-reads what a direct pass already
// checked), so the value's depth is checked before it is printed, with the same limit and text.
#include "tavo_ipc/bridge/command.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "json/request_describe.hpp"
#include "json/text.hpp"
#include "tavo_ipc/message.hpp"

namespace tavo_ipc::bridge {

namespace {

std::unexpected<FrameError> invalid_args(std::string_view command, std::string_view key,
                                         std::string message) {
  return std::unexpected(
      FrameError(FrameError::InvalidArgs{std::string(command), std::string(key), std::move(message)}));
}

// Whether arrays and objects nest deeper in `value` than a message may. Checked before the
// value is printed, with a stack of our own: the page can send a value nested far deeper than
// the (recursive) printer could follow without overflowing the call stack.
bool nests_too_deep(const nlohmann::json& value) {
  if (!value.is_structured()) return false;
  using Cursor = std::pair<nlohmann::json::const_iterator, nlohmann::json::const_iterator>;
  std::vector<Cursor> open{{value.cbegin(), value.cend()}};
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& child = *next++;
    if (!child.is_structured()) continue;
    if (open.size() == static_cast<std::size_t>(json::kMaxDepth)) return true;
    open.emplace_back(child.cbegin(), child.cend());
  }
  return false;
}

}  // namespace

std::string error_value(const FrameError& error) {
  return nlohmann::json(error.message()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<RequestBody, FrameError> from_command(std::string_view command, std::string_view key,
                                                    const CallPayload& payload) {
  const auto* argument = std::get_if<nlohmann::json>(&payload);
  if (argument == nullptr) {
    return invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                    key));
  }
  const auto member = argument->is_object() ? argument->find(key) : argument->end();
  if (!argument->is_object() || member == argument->end()) {
    return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
  }
  if (nests_too_deep(*member)) {
    return invalid_args(command, key, std::string(json::syntax_text(json::Syntax::RecursionLimitExceeded)));
  }
  const std::string text = member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json::Reader reader(text, json::Reader::Mode::Buffered);
  RequestBody request;
  if (json::Codec<RequestBody>::read(reader, request)) return request;
  return invalid_args(command, key, reader.take_error().message);
}

std::string body(ResponseBody response) {
  return to_json_bytes(response);
}

}  // namespace tavo_ipc::bridge
