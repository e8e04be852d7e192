#include "tavo_ipc/client.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <utility>

#include "tavo_platform/paths.hpp"

namespace tavo_ipc {

namespace {

std::unexpected<ClientError> frame_failure(FrameError e) {
  ClientError error;
  error.kind = ClientError::Kind::Frame;
  error.frame = std::move(e);
  return std::unexpected(std::move(error));
}

std::unexpected<ClientError> failure(ClientError::Kind kind) {
  ClientError error;
  error.kind = kind;
  return std::unexpected(std::move(error));
}

}  // namespace

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Connect: return fmt::format("连接 daemon 失败：{}", connect.text());
    case Kind::Frame: return frame.text();
    case Kind::Incompatible: return fmt::format("协议不兼容：daemon {} 使用协议 {}", server, protocol);
    case Kind::Remote: return fmt::format("{}: {}", remote.code, remote.message);
    case Kind::Mismatch: return "回复与请求不对应";
  }
  return {};
}

std::optional<std::filesystem::path> default_socket_path() {
  auto folder = tavo_platform::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "tavo.sock";
}

std::expected<Client, ClientError> Client::connect(const std::filesystem::path& socket_path,
                                                   std::string_view client_name) {
  auto stream = UnixStream::connect(socket_path);
  if (!stream) {
    ClientError error;
    error.kind = ClientError::Kind::Connect;
    error.connect = std::move(stream.error());
    return std::unexpected(std::move(error));
  }
  Client client(std::move(*stream));
  auto answer = client.request(request::Hello{std::string(client_name), PROTOCOL_VERSION});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto* ack = std::get_if<response::HelloAck>(&*answer);
  if (ack == nullptr) return failure(ClientError::Kind::Mismatch);
  // Only the service's own word counts: a different protocol number said to be compatible
  // is accepted.
  if (!ack->compatible) {
    ClientError error;
    error.kind = ClientError::Kind::Incompatible;
    error.server = ack->server;
    error.protocol = ack->protocol;
    return std::unexpected(std::move(error));
  }
  return client;
}

std::expected<ResponseBody, ClientError> Client::request(const RequestBody& body) {
  const std::uint64_t id = next_id_++;
  if (out_of_step_) return frame_failure(FrameError::from_io(IoError::from_errno(ENOTCONN), true));
  if (auto sent = write_frame(stream_, Request{id, body}); !sent) {
    out_of_step_ = sent.error().mid_frame;
    return frame_failure(std::move(sent.error()));
  }
  auto answer = read_frame<Response>(stream_);
  if (!answer) {
    out_of_step_ = answer.error().mid_frame;
    return frame_failure(std::move(answer.error()));
  }
  if (answer->id != id) return failure(ClientError::Kind::Mismatch);
  if (auto* remote = std::get_if<IpcError>(&answer->body)) {
    ClientError error;
    error.kind = ClientError::Kind::Remote;
    error.remote = std::move(*remote);
    return std::unexpected(std::move(error));
  }
  return std::move(std::get<ResponseBody>(answer->body));
}

}  // namespace tavo_ipc
