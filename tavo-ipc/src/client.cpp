/*
 * Connects to the service, greets it, and then trades one request for one answer at a time over
 * the same stream. The greeting takes the same path as later calls: request() numbers the body,
 * writes it as a frame and blocks until a reply frame arrives, which must carry the same number. A
 * failure in the middle of a frame bars the connection from then on, because the start of the next
 * frame can no longer be found.
 */
#include "tavo_ipc/client.hpp"

#include <errno.h>

#include <utility>

#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/paths.hpp"

namespace tavo_ipc {

std::optional<std::filesystem::path> default_socket_path() {
  auto folder = tavo_platform::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "tavo.sock";
}

std::expected<Client, ClientError> Client::connect(const std::filesystem::path& socket_path,
                                                   std::string_view client_name,
                                                   std::chrono::milliseconds reply_limit) {
  auto stream = UnixStream::connect(socket_path);
  if (!stream) return std::unexpected(ClientError::Connect{std::move(stream.error())});
  // Set before the greeting, so a service that accepts but never replies is also bounded. Zero or
  // a negative limit leaves reads waiting without end.
  if (reply_limit.count() > 0) {
    if (auto set = stream->set_read_timeout(reply_limit); !set)
      return std::unexpected(ClientError::Connect{std::move(set.error())});
  }
  Client client(std::move(*stream));
  const ResponseBody answer =
      TAVO_TRY(client.request(request::Hello{std::string(client_name), PROTOCOL_VERSION}));
  const auto* ack = std::get_if<response::HelloAck>(&answer);
  if (ack == nullptr) return std::unexpected(ClientError::Mismatch{});
  // Only the service's own word counts: a different protocol number said to be compatible
  // is accepted.
  if (!ack->compatible) return std::unexpected(ClientError::Incompatible{ack->server, ack->protocol});
  return client;
}

std::expected<ResponseBody, ClientError> Client::request(const RequestBody& body) {
  const std::uint64_t id = next_id_++;
  // Fails without touching the stream. The error is marked mid-frame too, so a caller testing
  // mid_frame() gets the same verdict as on the failure that broke the connection.
  if (out_of_step_) {
    auto io = FrameError::Io::from_errno(ENOTCONN);
    io.mid_frame = true;
    return std::unexpected(FrameError(io));
  }
  if (auto sent = write_frame(stream_, Request{id, body}); !sent) {
    out_of_step_ = sent.error().mid_frame();
    return std::unexpected(std::move(sent.error()));
  }
  auto answer = read_frame<Response>(stream_);
  if (!answer) {
    // A failure between frames, such as a time-out before the first byte, leaves this false and
    // later requests still go out.
    out_of_step_ = answer.error().mid_frame();
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->id != id) return std::unexpected(ClientError::Mismatch{});
  if (auto* remote = std::get_if<IpcError>(&answer->body))
    return std::unexpected(ClientError::Remote{std::move(*remote)});
  return std::move(std::get<ResponseBody>(answer->body));
}

}  // namespace tavo_ipc
