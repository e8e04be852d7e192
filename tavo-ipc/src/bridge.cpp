// The desktop command bridge.
//
// The request reader works on text, so the argument's "body" value is printed compactly and
// read again by the same reader in its buffered mode, which gives errors no position — as a
// value has none. Printing a value that came from parsed JSON cannot change what the reader
// sees: numbers keep their kind (nlohmann keeps unsigned, signed and floating values apart
// and prints each so that it reads back to the same value; only "-0" comes out as the integer
// 0, which a page cannot send anyway, as JSON.stringify(-0) is "0") and strings are valid UTF-8.
#include "tavo_ipc/bridge.hpp"

#include <fmt/format.h>

#include "tavo_ipc/message.hpp"

namespace tavo_ipc::bridge {

namespace {

CommandError invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return CommandError{fmt::format("invalid args `{}` for command `{}`: {}", key, command, message)};
}

}  // namespace

std::string CommandError::json() const {
  return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<RequestBody, CommandError> from_command(std::string_view command, std::string_view key,
                                                      const CallPayload& payload) {
  const auto* argument = std::get_if<nlohmann::json>(&payload);
  if (argument == nullptr) {
    return std::unexpected(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  const auto member = argument->is_object() ? argument->find(key) : argument->end();
  if (!argument->is_object() || member == argument->end()) {
    return std::unexpected(invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  const std::string text = member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json::Reader reader(text, json::Reader::Mode::Buffered);
  RequestBody request;
  if (json::Codec<RequestBody>::read(reader, request)) return request;
  return std::unexpected(invalid_args(command, key, reader.error().message));
}

std::string body(ResponseBody response) { return to_json_bytes(response); }

}  // namespace tavo_ipc::bridge
