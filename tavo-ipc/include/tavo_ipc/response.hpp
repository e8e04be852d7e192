// The response union: the service's successful answer to one request. It travels as the "Ok"
// of a `Response` on the socket, bare as an HTTP answer body and as the desktop "rpc" answer;
// the tool server turns it into a value tree (value.hpp). One JSON object tagged by "type".
//
// The protocol's kinds in order are: hello_ack, largest, file_duplicates, search, read,
// timeline, similar, tag, sources, roots, duplicates, dead_links, settings, located, status,
// ok. This header holds the handshake kinds; the others and their records are in responses/
// (search, read, status, answers, reports), each a described record with a `tag` (see
// describe.hpp) at its place in `ResponseKinds`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tavo_ipc/describe.hpp"
#include "tavo_ipc/responses/answers.hpp"
#include "tavo_ipc/responses/read.hpp"
#include "tavo_ipc/responses/reports.hpp"
#include "tavo_ipc/responses/search.hpp"
#include "tavo_ipc/responses/status.hpp"

namespace tavo_ipc::response {

// "hello_ack": the answer to "hello". The client goes on exactly when `compatible` is true;
// it never compares protocol numbers itself.
struct HelloAck {
  std::string server;  // program and version; the service sends "zirividud 1.0.2"
  std::uint32_t protocol = 0;
  bool compatible = false;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// "ok": a request that succeeded and returns nothing.
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};

}  // namespace tavo_ipc::response

namespace tavo_ipc {

// In the order of the protocol's kinds table.
using ResponseKinds = std::variant<response::HelloAck,
                                   response::Largest,
                                   response::FileDuplicates,
                                   response::Search,
                                   response::Read,
                                   response::Timeline,
                                   response::Similar,
                                   response::Tag,
                                   response::Sources,
                                   response::Roots,
                                   response::Duplicates,
                                   response::DeadLinks,
                                   response::Settings,
                                   response::Located,
                                   response::Status,
                                   response::Ok>;

// One answer: exactly one kind.
struct ResponseBody : ResponseKinds {
  using Kinds = ResponseKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  ResponseBody() = default;
  friend bool operator==(const ResponseBody&, const ResponseBody&) = default;
};

}  // namespace tavo_ipc

namespace tavo_ipc::json {

template <>
struct DescribeUnion<ResponseBody> {
  static constexpr std::string_view expected = "internally tagged enum ResponseBody";
};

template <>
struct Codec<ResponseBody> {
  static constexpr std::string_view expected = DescribeUnion<ResponseBody>::expected;
  static void write(Writer& w, const ResponseBody& v);
  static bool read(Reader& r, ResponseBody& v);
};

template <>
struct Describe<response::HelloAck> {
  static constexpr std::string_view tag = "hello_ack";
  static constexpr std::string_view name = "struct variant ResponseBody::HelloAck";
  static constexpr auto members =
      std::make_tuple(required("server", &response::HelloAck::server),
                      required("protocol", &response::HelloAck::protocol),
                      required("compatible", &response::HelloAck::compatible));
};

template <>
struct Describe<response::Ok> {
  static constexpr std::string_view tag = "ok";
  static constexpr std::string_view name = "unit variant ResponseBody::Ok";
  static constexpr auto members = std::tuple<>{};
};

}  // namespace tavo_ipc::json
