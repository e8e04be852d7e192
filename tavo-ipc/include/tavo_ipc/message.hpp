// Whole messages: the HTTP interface reads a bare RequestBody from a request body and writes a
// bare ResponseBody or IpcError as the answer; the frame reader uses the same operations for
// frame bodies.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tavo_ipc/describe.hpp"

namespace tavo_ipc {

// The compact JSON text of a message. Writing cannot fail (see json::Writer).
template <class T>
std::string to_json_bytes(const T& message) {
  std::string out;
  out.reserve(128);
  json::encode(message, out);
  return out;
}

// One message read from the whole text, or the reading error (its text() is the message the
// protocol shows, with " at line L column C" where the error has a position).
template <class T>
std::expected<T, json::JsonError> from_json_bytes(std::string_view bytes) {
  T value{};
  json::JsonError error;
  if (json::decode(bytes, value, error)) return value;
  return std::unexpected(std::move(error));
}

}  // namespace tavo_ipc
