// The socket envelopes and the one error record of the protocol.
//
// A client sends `Request` {id, body}; the service answers every request frame with exactly one
// `Response` carrying the same id and either the answer or an `IpcError`. On the wire the
// result is an object with the single member "Ok" or "Err". `IpcError` also travels alone as
// the body of a failed HTTP answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tavo_ipc/describe.hpp"
#include "tavo_ipc/request.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_ipc {

// The error record. The protocol fixes no code: the service produces "not_ready" (the only
// retryable one), "invalid_request", "not_found", "access_denied", "internal" and, on the HTTP
// interface, "unauthorized"; the client passes a received record on unchanged.
struct IpcError {
  std::string code;
  std::string message;  // shown to the user unchanged
  bool retryable = false;

  // Stores exactly what it is given; the flag is never derived from the code.
  static IpcError make(std::string_view code, std::string message, bool retryable) {
    return IpcError{std::string(code), std::move(message), retryable};
  }
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

// Success or failure of one request, never both, never neither.
using ResponseResult = std::variant<ResponseBody, IpcError>;

struct Request {
  std::uint64_t id = 0;  // chosen by the client, copied into the response
  RequestBody body;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::uint64_t id = 0;
  ResponseResult body;
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::json {

template <>
struct Describe<IpcError> {
  static constexpr std::string_view name = "struct IpcError";
  static constexpr auto members = std::make_tuple(required("code", &IpcError::code),
                                                  required("message", &IpcError::message),
                                                  required("retryable", &IpcError::retryable));
};

template <>
struct Describe<Request> {
  static constexpr std::string_view name = "struct Request";
  static constexpr auto members = std::make_tuple(required("id", &Request::id), required("body", &Request::body));
};

template <>
struct Describe<Response> {
  static constexpr std::string_view name = "struct Response";
  static constexpr auto members =
      std::make_tuple(required("id", &Response::id), required("body", &Response::body));
};

// {"Ok": ResponseBody} or {"Err": IpcError}: exactly one member, matched case-sensitively.
template <>
struct Codec<ResponseResult> {
  static constexpr std::string_view expected = "enum Result";
  static void write(Writer& w, const ResponseResult& v);
  static bool read(Reader& r, ResponseResult& v);
};

}  // namespace tavo_ipc::json
