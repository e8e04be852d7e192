// The request union: what a client asks the indexing service to do. It travels as the "body"
// of a `Request` on the socket, bare as an HTTP request body, and from the desktop's web
// interface. One JSON object tagged by "type" (each kind's wire name is given with it in
// request/kinds.hpp); the kinds are listed in the order of the protocol's kinds table, which is
// also the order the unknown-kind error text lists them in. The union accepts every kind; who
// may send what is the service's business.
#pragma once

#include <variant>

#include "tavo_ipc/records.hpp"
#include "tavo_ipc/request/kinds.hpp"

namespace tavo_ipc {

// The kinds in the order of the kinds table.
using RequestKinds =
    std::variant<request::Hello, request::Search, request::Read, request::Status, request::Timeline,
                 request::Similar, request::Tag, request::Sources, request::ConfirmTag, request::RemoveTag,
                 request::GetRoots, request::Warm, request::SetRoots, request::DownloadModel,
                 request::BookmarkDuplicates, request::BookmarkDeadLinks, request::Pause, request::Resume,
                 request::GetSettings, request::SetSettings, request::Reindex, request::Shutdown,
                 request::Locate, request::Largest, request::FileDuplicates>;

// One request: exactly one kind.
struct RequestBody : RequestKinds {
  using Kinds = RequestKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  RequestBody() = default;
  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

}  // namespace tavo_ipc
