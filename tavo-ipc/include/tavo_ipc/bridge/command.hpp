// The two protocol ends of the desktop "rpc" command: the web interface's argument becomes a
// `RequestBody`, and the `ResponseBody` the command obtains becomes the page's answer text.
//
// The bridge adds no format of its own: the request is read and the answer written by exactly
// the rules of the socket, without the envelope. What differs is only where the request comes
// from — a JSON value the window shell has already parsed — and how an unreadable argument
// fails: with a bare JSON string, never with the `CmdError` object the command's own failures
// use. Messages from a JSON value never carry a line-and-column position.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo_ipc/error.hpp"
#include "tavo_ipc/request.hpp"
#include "tavo_ipc/response.hpp"

namespace tavo_ipc::bridge {

// Raw bytes handed over in place of an argument object.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// What the window shell hands over for one call of a command.
using CallPayload = std::variant<nlohmann::json, Bytes>;

// Reads the request from the member `key` of the call's argument object. For the "rpc"
// command the shell passes ("rpc", "body", payload) before the command does any work, and
// fails the call with error_value() of the error when there is one (always InvalidArgs).
std::expected<RequestBody, FrameError> from_command(std::string_view command, std::string_view key,
                                                    const CallPayload& payload);

// The error value the page receives for a failed call: the error's display text ("invalid args
// `body` for command `rpc`: …") as one JSON string.
std::string error_value(const FrameError& error);

// The answer of a successful call: the response's compact JSON, no envelope. Cannot fail.
std::string body(ResponseBody response);

}  // namespace tavo_ipc::bridge
