// The response union: the service's successful answer to one request. It travels as the "Ok"
// of a `Response` on the socket, bare as an HTTP answer body and as the desktop "rpc" answer;
// the tool server turns it into a value tree (value.hpp). One JSON object tagged by "type".
//
// The protocol's kinds in order are: hello_ack, largest, file_duplicates, search, read,
// timeline, similar, tag, sources, roots, duplicates, dead_links, settings, located, status,
// ok. The kinds are in response/ (handshake, search, read, status, answers, reports), the
// records they carry in the headers those include.
#pragma once

#include <variant>

#include "tavo_ipc/response/answers.hpp"
#include "tavo_ipc/response/handshake.hpp"
#include "tavo_ipc/response/read.hpp"
#include "tavo_ipc/response/reports.hpp"
#include "tavo_ipc/response/search.hpp"
#include "tavo_ipc/response/status.hpp"

namespace tavo_ipc {

// In the order of the protocol's kinds table.
using ResponseKinds =
    std::variant<response::HelloAck, response::Largest, response::FileDuplicates, response::Search,
                 response::Read, response::Timeline, response::Similar, response::Tag, response::Sources,
                 response::Roots, response::Duplicates, response::DeadLinks, response::Settings,
                 response::Located, response::Status, response::Ok>;

// One answer: exactly one kind.
struct ResponseBody : ResponseKinds {
  using Kinds = ResponseKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  ResponseBody() = default;
  friend bool operator==(const ResponseBody&, const ResponseBody&) = default;
};

}  // namespace tavo_ipc
