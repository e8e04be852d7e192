// Helpers shared by the response tests: read or write a bare response body (as the HTTP
// interface does, so errors inside a kind carry no position) and print value forms.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "message_codec.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_ipc::testing {

// The body read from `text`; fails the test when it does not read.
inline ResponseBody read_body(std::string_view text) {
  auto got = from_json_bytes<ResponseBody>(text);
  EXPECT_TRUE(got.has_value()) << text << "\n  -> " << (got ? std::string() : got.error().cause().value());
  return got ? *got : ResponseBody{};
}

// The error text of reading `text` as a bare body, or "ok".
inline std::string body_error(std::string_view text) {
  auto got = from_json_bytes<ResponseBody>(text);
  return got ? std::string("ok") : got.error().cause().value();
}

// The kind K of the body read from `text`.
template <class K>
K read_kind(std::string_view text) {
  const ResponseBody body = read_body(text);
  const K* kind = std::get_if<K>(&body);
  EXPECT_NE(kind, nullptr) << text;
  return kind ? *kind : K{};
}

inline std::string write_body(const ResponseBody& body) {
  return to_json_bytes(body);
}

// The value form printed compactly (members by name, floats widened).
template <class T>
std::string value_text(const T& v) {
  return json::to_value(v).dump();
}

// Reading `text`, writing the result and reading that again must give the same body.
inline std::string rewrite(std::string_view text) {
  const ResponseBody body = read_body(text);
  const std::string again = write_body(body);
  EXPECT_EQ(read_body(again), body) << again;
  return again;
}

}  // namespace tavo_ipc::testing
