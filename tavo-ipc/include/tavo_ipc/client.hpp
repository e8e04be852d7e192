// The blocking protocol client used by the desktop application, the tool server and the
// routines that start the service: connect, say "hello", then one request and one response
// at a time, matched by id. No time-outs, no retries, no reconnecting: a failed client is
// dropped by its owner and a new one connected. Failures are ClientError values (error.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_ipc/error.hpp"
#include "tavo_ipc/request.hpp"
#include "tavo_ipc/response.hpp"
#include "tavo_ipc/socket.hpp"

namespace tavo_ipc {

// The protocol number a client announces in "hello".
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The default socket: "tavo.sock" in the data folder (tavo_platform::data_folder()), absent
// when the data folder cannot be named (neither XDG_DATA_HOME nor HOME usable).
std::optional<std::filesystem::path> default_socket_path();

class Client {
 public:
  // Connects to `socket_path` and shakes hands as `client_name` ("hello" with id 1). Every
  // failure closes the socket before it is returned. A non-zero `reply_limit` bounds the wait
  // for every answer of this client, the handshake's included (a receive time-out on the
  // socket): an answer that does not arrive in time fails with a Frame error whose Io is
  // timed_out(), and the answer may still come later, so such a client must be dropped.
  static std::expected<Client, ClientError> connect(const std::filesystem::path& socket_path,
                                                    std::string_view client_name,
                                                    std::chrono::milliseconds reply_limit = {});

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
