// tavo-ipc: the protocol between the indexing service and its clients — frames on a Unix-domain
// socket, the request and response messages with their JSON form, the blocking client, and the
// desktop command bridge. This is the component's main header: whole messages as JSON text.
//
// Layout of the public headers:
//   message.hpp      to_json_bytes / from_json_bytes (here)
//   error.hpp        FrameError (the component's error), ClientError, the IpcError record
//   envelope.hpp     Request and Response, the socket envelopes
//   request.hpp      RequestBody, its kinds in request/, the records it carries in records.hpp
//   response.hpp     ResponseBody, its kinds in response/, the records they carry in hit.hpp,
//                    item.hpp, service_status.hpp, timeline.hpp, sources.hpp, reports.hpp
//   frame.hpp        read_frame / write_frame;  socket.hpp  UnixStream;  client.hpp  Client
//   value.hpp        the value form of an answer;  bridge/command.hpp  the desktop "rpc" command
// How records are written and read (their member tables and the reader) is in src/json/ and
// is compiled once there, so including a record costs no more than its struct.
//
// Namespaces follow folders, here and in src/: a header directly in tavo_ipc/ declares its names
// in tavo_ipc, one in tavo_ipc/<folder>/ in tavo_ipc::<folder> (the request kinds in
// tavo_ipc::request, the response kinds in tavo_ipc::response, the read content's kinds in
// tavo_ipc::content, the bridge in tavo_ipc::bridge, the JSON machinery of src/json/ in
// tavo_ipc::json). The kinds of different unions share names (Search, Status), so each union
// keeps them in a folder of their own. A nested `detail` holds what a header must show but
// callers do not use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tavo_ipc/error.hpp"

namespace tavo_ipc {

// The compact JSON text of a message. Writing cannot fail: text that is not valid UTF-8 (file
// names on Linux are bytes) is written with each maximal invalid sequence replaced by U+FFFD,
// and a non-finite float is written as null.
template <class T>
std::string to_json_bytes(const T& message);

// One message read from the whole text (whitespace may surround it), or FrameError::Json. Its
// cause() is the text the protocol shows, with " at line L column C" where the error has a
// position.
template <class T>
std::expected<T, FrameError> from_json_bytes(std::string_view bytes);

// Both are compiled in tavo-ipc for the messages that travel alone or in frames: Request,
// Response, RequestBody, ResponseBody and IpcError. (Other described types are read and written
// by the same templates inside tavo-ipc and its tests, src/message_codec.hpp.)

}  // namespace tavo_ipc
