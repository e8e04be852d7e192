// The definitions of the whole-message templates declared in tavo_ipc/message.hpp, for any type
// that has a codec (json/describe.hpp). The protocol messages are compiled once, in message.cpp
// (declared extern below, so no other file compiles them again); tavo-ipc's tests and fuzz
// target include this header to read and write other described types the same way.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/describe.hpp"
#include "json/envelope_describe.hpp"
#include "json/request_describe.hpp"
#include "json/response_describe.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/error.hpp"
#include "tavo_ipc/message.hpp"

namespace tavo_ipc {

template <class T>
std::string to_json_bytes(const T& message) {
  std::string out;
  out.reserve(128);
  json::encode(message, out);
  return out;
}

template <class T>
std::expected<T, FrameError> from_json_bytes(std::string_view bytes) {
  T value{};
  FrameError::Json error;
  if (json::decode(bytes, value, error)) return value;
  return std::unexpected(FrameError(std::move(error)));
}

extern template std::string to_json_bytes(const Request&);
extern template std::string to_json_bytes(const Response&);
extern template std::string to_json_bytes(const RequestBody&);
extern template std::string to_json_bytes(const ResponseBody&);
extern template std::string to_json_bytes(const IpcError&);
extern template std::expected<Request, FrameError> from_json_bytes(std::string_view);
extern template std::expected<Response, FrameError> from_json_bytes(std::string_view);
extern template std::expected<RequestBody, FrameError> from_json_bytes(std::string_view);
extern template std::expected<ResponseBody, FrameError> from_json_bytes(std::string_view);
extern template std::expected<IpcError, FrameError> from_json_bytes(std::string_view);

}  // namespace tavo_ipc
