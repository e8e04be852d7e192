// The socket envelopes.
//
// A client sends `Request` {id, body}; the service answers every request frame with exactly one
// `Response` carrying the same id and either the answer or an `IpcError` (error.hpp). On the
// wire the result is an object with the single member "Ok" or "Err". `IpcError` also travels
// alone as the body of a failed HTTP answer.
#pragma once

#include <cstdint>
#include <variant>

#include "tavo_ipc/error.hpp"
#include "tavo_ipc/request.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_ipc {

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
