// The errors of tavo-ipc. Their display texts are part of what users and peers see, so they are
// fixed in one place (error.cpp) and nowhere else.
//
// Three types, each for a reason of its own:
//   - FrameError is the one error type of the component: every fallible operation of the
//     protocol code fails with it (the frame operations, the whole-message reader, the desktop
//     command bridge). It carries the framing error's name because framing is where all its
//     kinds meet: a frame fails on I/O, on its JSON or on its length.
//   - ClientError is the protocol client's error. It stands apart because its kinds are the
//     client's own outcomes (no service, a refused handshake, an error answer), which the
//     desktop application and the tool server show by these texts; a FrameError is one of them.
//   - IpcError is not a failure of this code at all but a record on the wire: the service's
//     error answer, which the client passes on unchanged.
//
// This header compiles without <expected> (the fuzz build's library lacks it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "tavo_platform/error_access.hpp"

namespace tavo_ipc {

// The largest frame body in bytes, on reading and on writing, on both sides (inclusive).
inline constexpr std::size_t MAX_FRAME = 16777216;

class FrameError : public tavo_platform::ErrorAccess<FrameError> {
 public:
  // The platform's I/O error, or the stream ending before the bytes a frame needs. A byte
  // stream (socket.hpp, frame.hpp) fails with this alone.
  struct Io {
    std::error_code code;         // the platform error (unset with unexpected_eof)
    bool unexpected_eof = false;  // "failed to fill whole buffer": the peer closed the stream
    // The stream no longer stands at a frame boundary: part of a frame was taken or sent.
    bool mid_frame = false;

    static Io from_errno(int err) { return Io{std::error_code(err, std::system_category()), false, false}; }
    static Io eof() { return Io{{}, true, false}; }
    // A receive time-out (SO_RCVTIMEO) or any other time-out of the platform.
    bool timed_out() const;
    // "failed to fill whole buffer", or the platform's text and "(os error N)".
    std::string text() const;
  };
  // A JSON text that does not read as the message wanted, with the reader's position where it
  // has one (line 0: none). Writing never fails.
  struct Json {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // "<message> at line L column C", or the message alone without a position.
    std::string text() const;
  };
  // A frame longer than MAX_FRAME: refused before anything is sent, or (reading) before its
  // body is read, which then stays on the stream (mid_frame).
  struct TooLarge {
    std::size_t length = 0;
    bool mid_frame = false;
  };
  // A desktop command whose argument cannot be read; `message` says why.
  struct InvalidArgs {
    std::string command;
    std::string key;
    std::string message;
  };

  // Alternatives in declaration order; code may switch on index().
  using Variant = std::variant<Io, Json, TooLarge, InvalidArgs>;

  FrameError(Io e) : v_(std::move(e)) {}
  FrameError(Json e) : v_(std::move(e)) {}
  FrameError(TooLarge e) : v_(e) {}
  FrameError(InvalidArgs e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }

  // Whether the failure left the stream inside a frame: reading on would take body bytes as a
  // length, so such a stream must be closed.
  bool mid_frame() const;

  // The display text: "io: …", "json: …", "帧长度 {length} 超过上限 16777216", or
  // "invalid args `{key}` for command `{command}`: …".
  std::string message() const;
  // The wrapped error's own text: the I/O text, the reading error with its position (what the
  // HTTP interface answers a bad body with), the reason of InvalidArgs; none for TooLarge.
  std::optional<std::string> cause() const;

 private:
  Variant v_;
};

// The error record of the protocol, sent by the service in place of an answer. The protocol
// fixes no code: the service produces "not_ready" (the only retryable one), "invalid_request",
// "not_found", "access_denied", "internal" and, on the HTTP interface, "unauthorized".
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

class ClientError : public tavo_platform::ErrorAccess<ClientError> {
 public:
  // The socket could not be connected; nothing was sent.
  struct Connect {
    FrameError::Io io;
  };
  // A framing or JSON failure while sending or receiving, the peer closing included.
  struct Frame {
    FrameError error;
  };
  // (connect only) The service said its protocol does not serve this client.
  struct Incompatible {
    std::string server;  // the service's program text
    std::uint32_t protocol = 0;
  };
  // The service answered with an error record; the connection stays usable.
  struct Remote {
    IpcError error;
  };
  // The answer's id is not the request's, or "hello" was not answered by "hello_ack".
  struct Mismatch {};

  // Alternatives in declaration order; code may switch on index().
  using Variant = std::variant<Connect, Frame, Incompatible, Remote, Mismatch>;

  ClientError(Connect e) : v_(std::move(e)) {}
  ClientError(Frame e) : v_(std::move(e)) {}
  ClientError(Incompatible e) : v_(std::move(e)) {}
  ClientError(Remote e) : v_(std::move(e)) {}
  ClientError(Mismatch e) : v_(e) {}
  ClientError(FrameError e) : v_(Frame{std::move(e)}) {}

  const Variant& variant() const { return v_; }

  // The display text: "连接 daemon 失败：…", the frame error's own text,
  // "协议不兼容：daemon … 使用协议 …", "code: message", "回复与请求不对应".
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace tavo_ipc
