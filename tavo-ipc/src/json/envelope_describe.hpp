// The member tables of the envelopes and the error record, and the codec of the response result
// {"Ok": …} / {"Err": …}.
#pragma once

#include <string_view>
#include <tuple>

#include "json/describe.hpp"
#include "json/request_describe.hpp"
#include "json/response_describe.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/error.hpp"

namespace tavo_ipc::json {

template <>
struct Describe<IpcError> {
  static constexpr std::string_view name = "struct IpcError";
  static constexpr auto members =
      std::make_tuple(required("code", &IpcError::code), required("message", &IpcError::message),
                      required("retryable", &IpcError::retryable));
};

template <>
struct Describe<Request> {
  static constexpr std::string_view name = "struct Request";
  static constexpr auto members =
      std::make_tuple(required("id", &Request::id), required("body", &Request::body));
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
