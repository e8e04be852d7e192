// The blocking protocol client used by the desktop application, the tool server and the
// routines that start the service: connect, say "hello", then one request and one response
// at a time, matched by id. No time-outs, no retries, no reconnecting: a failed client is
// dropped by its owner and a new one connected.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/socket.hpp"

namespace tavo_ipc {

// The protocol number a client announces in "hello".
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

struct ClientError {
  enum class Kind : std::uint8_t {
    Connect,       // the socket could not be connected; nothing was sent
    Frame,         // framing or JSON failure while sending or receiving, the peer closing included
    Incompatible,  // (connect only) the service said its protocol does not serve this client
    Remote,        // the service answered with an error record; the connection stays usable
    Mismatch,      // the answer's id is not the request's, or "hello" was not answered by "hello_ack"
  };
  Kind kind = Kind::Connect;
  IoError connect;           // Connect
  FrameError frame;          // Frame
  std::string server;        // Incompatible: the service's program text
  std::uint32_t protocol{};  // Incompatible: its protocol number
  IpcError remote;           // Remote

  // The display texts: "连接 daemon 失败：…", the frame error's own text,
  // "协议不兼容：daemon … 使用协议 …", "code: message", "回复与请求不对应".
  std::string text() const;
};

// The default socket: "tavo.sock" in the data folder (tavo_platform::data_folder()), absent
// when the data folder cannot be named (neither XDG_DATA_HOME nor HOME usable).
std::optional<std::filesystem::path> default_socket_path();

class Client {
 public:
  // Connects to `socket_path` and shakes hands as `client_name` ("hello" with id 1). Every
  // failure closes the socket before it is returned.
  static std::expected<Client, ClientError> connect(const std::filesystem::path& socket_path,
                                                    std::string_view client_name);

  // Sends one request and waits for its answer. The id is used up even when the exchange
  // fails. After a failure that left the connection inside a frame, every later call fails at
  // once with a Frame error instead of reading on from the middle of a frame.
  std::expected<ResponseBody, ClientError> request(const RequestBody& body);

  // The id the next request will carry.
  std::uint64_t next_id() const noexcept { return next_id_; }

 private:
  explicit Client(UnixStream stream) : stream_(std::move(stream)) {}

  std::uint64_t next_id_ = 1;
  UnixStream stream_;
  bool out_of_step_ = false;
};

}  // namespace tavo_ipc
