// The accept loop and one exchange of the HTTP interface.
//
// Reads wait with poll() against a deadline over the whole exchange (head: from the accept; body:
// from the end of the head), not against a per-read time-out, so a client that trickles one byte
// at a time is cut when its time is up. While the head is read the wait is sliced so that the
// shutdown flag is seen: a client that connected and sends nothing (or next to nothing) does not
// hold the service's stop. A body already under way is read to its own deadline.
//
// After an answer the connection is shut for sending and what the client still sends is read and
// dropped for a moment: closing a socket with unread input makes the kernel reset it, and the
// client could lose the answer (a refused head whose rest was already on its way, a 413 with its
// body in flight).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "connection_threads.hpp"
#include "tavo_daemon/http.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon::http {

namespace log = tavo_platform::log;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::http";
constexpr auto kStopSlice = 100ms;
constexpr auto kLinger = 500ms;
constexpr std::size_t kLingerBytes = 2u << 20;

// Some bytes, 0 at the end of the stream; ETIMEDOUT at the deadline, ECANCELED when `stop` is set.
std::expected<std::size_t, Error> read_before(int fd, char* into, std::size_t size,
                                              Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) return std::unexpected(Error::system(ECANCELED));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(Error::system(ETIMEDOUT));
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (stop) wait = std::min<std::chrono::milliseconds>(wait, kStopSlice);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(Error::system(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(Error::system(errno));
  }
}

// `more`: the bytes that follow come at once, so the kernel need not send these alone (and then
// hold the rest back until they are acknowledged).
std::expected<void, Error> send_all(int fd, std::string_view bytes, bool more = false) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::system(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// See the file's comment.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + kLinger;
  char sink[4096];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto n = read_before(fd, sink, sizeof sink, end, nullptr);
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

std::expected<void, Error> answer(int fd, std::uint16_t status, std::string_view body) {
  TAVO_TRY(respond(fd, status, body));
  linger(fd);
  return {};
}

std::expected<void, Error> refuse(int fd, std::uint16_t status, std::string_view code,
                                  std::string_view message) {
  return answer(fd, status, error_json(code, message));
}

std::expected<void, Error> exchange(Shared& shared, int fd, std::string_view token,
                                    const HttpLimits& limits) {
  const auto accepted = Clock::now();
  const timeval send_limit{static_cast<time_t>(limits.send_timeout.count() / 1000),
                           static_cast<suseconds_t>(limits.send_timeout.count() % 1000 * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) < 0)
    return std::unexpected(Error::system(errno));

  HeadReader reader(limits);
  char buf[8192];
  std::string early_body;  // bytes after the head that came with it
  auto status = HeadReader::Status::More;
  while (status == HeadReader::Status::More) {
    const std::size_t n =
        TAVO_TRY(read_before(fd, buf, sizeof buf, accepted + limits.head_deadline, &shared.shutdown));
    if (n == 0) {
      status = reader.finish();
      break;
    }
    std::size_t used = 0;
    status = reader.feed(std::string_view(buf, n), used);
    if (status == HeadReader::Status::Complete) early_body.assign(buf + used, n - used);
  }
  if (status == HeadReader::Status::Invalid) return refuse(fd, 400, "invalid_request", "请求头无效");
  const Head& head = reader.head();
  if (auto refusal = check_head(head, token))
    return refuse(fd, refusal->status, refusal->code, refusal->message);

  const auto body_end = Clock::now() + limits.body_deadline;
  std::string body(static_cast<std::size_t>(head.content_length), '\0');
  std::size_t have = std::min(early_body.size(), body.size());
  early_body.copy(body.data(), have);
  while (have < body.size()) {
    const std::size_t n =
        TAVO_TRY(read_before(fd, body.data() + have, body.size() - have, body_end, nullptr));
    if (n == 0) return std::unexpected(Error("failed to fill whole buffer"));
    have += n;
  }

  auto request = tavo_ipc::from_json_bytes<tavo_ipc::RequestBody>(body);
  if (!request) {
    const tavo_ipc::FrameError& e = request.error();
    return refuse(fd, 400, "invalid_request", e.cause().value_or(e.message()));
  }
  if (is_management(*request)) return refuse(fd, 403, "access_denied", "管理类请求只能经 Unix socket");

  tavo_ipc::ResponseResult result = server::handle(shared, "http", std::move(*request));
  if (const auto* ok = std::get_if<tavo_ipc::ResponseBody>(&result))
    return answer(fd, 200, tavo_ipc::to_json_bytes(*ok));
  const auto& error = std::get<tavo_ipc::IpcError>(result);
  return answer(fd, status_for(error.code), tavo_ipc::to_json_bytes(error));
}

}  // namespace

std::expected<void, Error> respond(int fd, std::uint16_t status, std::string_view body) {
  TAVO_TRY(send_all(fd, answer_head(status, body.size()), !body.empty()));
  return send_all(fd, body);
}

std::expected<void, Error> connection(Shared& shared, server::Fd stream, std::string_view token,
                                      const HttpLimits& limits) {
  return exchange(shared, stream.get(), token, limits);
}

void serve(Shared& shared, server::Fd listener, std::string token, const HttpLimits& limits) {
  ConnectionThreads threads;
  bool refusing = false;  // log the first refusal of a run of them, not each one
  while (!shared.shutdown.load()) {
    // The stop wakes the loop with a connection; the time-out is there should that one fail.
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 250) <= 0) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, fmt::format("HTTP accept 失败：{}", Error::system(errno).message()));
      std::this_thread::sleep_for(200ms);
      continue;
    }
    server::Fd stream(fd);
    if (shared.shutdown.load()) break;
    threads.reap();
    if (threads.active() >= limits.max_exchanges) {
      if (!refusing)
        log::warn(kTarget, "HTTP 连接太多，关闭新连接", {{"limit", std::to_string(limits.max_exchanges)}});
      refusing = true;
      continue;
    }
    refusing = false;
    try {
      threads.spawn([&shared, &limits, &token, s = std::move(stream)]() mutable {
        if (auto r = connection(shared, std::move(s), token, limits); !r)
          log::debug(kTarget, fmt::format("HTTP 连接结束：{}", r.error().message()));
      });
    } catch (const std::system_error& e) {
      log::warn(kTarget, fmt::format("HTTP 连接线程没有启动，关闭连接：{}", e.what()));
    }
  }
  listener.reset();
  threads.join_all();
}

}  // namespace tavo_daemon::http
