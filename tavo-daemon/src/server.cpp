// The accept loop, the connection loop and the dispatcher.
//
// Frames are read here rather than by tavo_ipc::read_frame because the service must bound what
// a peer can hold: the time one frame may take, the time it may stall, and the memory of
// unfinished frames summed over every connection (a shared budget, charged as the body buffer
// grows with bytes actually received, never on the word of a length prefix).
#include "tavo_daemon/server.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "connection_threads.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_models/lazy.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon::server {

namespace log = tavo_platform::log;
using tavo_ipc::FrameError;
using tavo_ipc::IpcError;
using tavo_ipc::ResponseResult;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts local connections and answers length-prefixed JSON requests on them, one thread per
// connection. serve checks the peer's user and the connection count, then hands the stream to
// serve_connection, which reads a frame, parses it, calls handle and writes the answer before it
// reads again. handle answers control requests itself, mostly by setting flags in Shared, and
// passes the rest to the installed handler. The loops watch the shutdown flag, and serve joins its
// threads before returning because they borrow its budget and limits.
constexpr std::string_view kTarget = "tavo_daemon::server";

// Indexed by the variant's index(), so the order must match the alternatives of RequestKinds. Too
// many names fail to compile, but a missing one would just leave an empty name at the end.
constexpr std::array<std::string_view, std::variant_size_v<tavo_ipc::RequestKinds>> kKindNames = {
    "hello",
    "search",
    "read",
    "status",
    "timeline",
    "similar",
    "tag",
    "sources",
    "confirm_tag",
    "remove_tag",
    "get_roots",
    "warm",
    "set_roots",
    "download_model",
    "bookmark_duplicates",
    "bookmark_dead_links",
    "pause",
    "resume",
    "get_settings",
    "set_settings",
    "reindex",
    "shutdown",
    "locate",
    "largest",
    "file_duplicates"};

// Answers when no handler is installed; the request kind is named in the error text.
class Unavailable final : public RequestHandler {
 public:
  ResponseResult handle(Shared&, bool, tavo_ipc::RequestBody body) override {
    return internal(fmt::format("daemon 暂不支持请求 {}", kKindNames[body.index()]));
  }
};

// One warm-up at a time; the thread keeps the embedder alive on its own.
void warm(Shared& shared) {
  auto lazy = std::dynamic_pointer_cast<tavo_models::LazyEmbedder>(shared.embedder);
  if (!lazy || lazy->is_loaded()) return;
  // The thread is detached, so it holds its own reference to the flag and does not touch shared,
  // which may be gone before it ends.
  std::shared_ptr<std::atomic<bool>> warming = shared.warming;
  // exchange sets the flag and returns the old value in one step: of two simultaneous callers, one
  // gets false and goes on, the other gets true and leaves.
  if (warming->exchange(true)) return;
  try {
    std::thread([lazy, warming] {
      if (auto r = lazy->warm(); !r)
        log::warn(kTarget, fmt::format("预热嵌入模型失败：{}", r.error().display()));
      warming->store(false);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to clear the flag in this case; left set, it would block later warm-ups.
    warming->store(false);
    log::warn(kTarget, fmt::format("预热线程没有启动：{}", e.what()));
  }
}

// The bytes of unfinished frames, summed over connections.
struct Budget {
  std::atomic<std::size_t> used{0};
  std::size_t limit = 0;
};

// Holds one frame's share of the budget and gives it back in the destructor, on whichever path
// read_frame_body returns. A complete frame is therefore no longer charged while its request is
// being handled.
class Charge {
 public:
  explicit Charge(Budget& b) : budget_(b) {}
  ~Charge() { budget_.used.fetch_sub(held_); }
  bool grow(std::size_t bytes) {
    // Adds first and checks afterwards, so two connections cannot both claim the same remaining
    // room. With limit 100 and 90 used, a request for 20 sees 110 and takes its 20 back; held_
    // stays unchanged, so the destructor does not return them twice.
    const std::size_t before = budget_.used.fetch_add(bytes);
    if (before + bytes > budget_.limit) {
      budget_.used.fetch_sub(bytes);
      return false;
    }
    held_ += bytes;
    return true;
  }

 private:
  Budget& budget_;
  std::size_t held_ = 0;
};

FrameError io_error(int err, bool mid) {
  auto io = FrameError::Io::from_errno(err);
  io.mid_frame = mid;
  return FrameError(io);
}

enum class ReadOutcome { Frame, Idle };

// Reads one frame body. Idle: a read time-out before the frame's first byte.
std::expected<ReadOutcome, FrameError> read_frame_body(Shared& shared, tavo_ipc::UnixStream& stream,
                                                       const ServerLimits& limits, Budget& budget,
                                                       std::string& body) {
  unsigned char header[4];
  // Counts header bytes. It stays at 4 while the body is read, which is how the lambda below knows
  // that a frame is under way.
  std::size_t got = 0;
  Clock::time_point started{}, progress{};
  // One read, with the frame's time bounds once it has begun.
  const auto read = [&](char* at, std::size_t want) -> std::expected<std::size_t, FrameError> {
    for (;;) {
      auto n = stream.read_some(at, want);
      const auto now = Clock::now();
      if (n) {
        if (*n == 0) {
          auto io = FrameError::Io::eof();
          io.mid_frame = got > 0;
          return std::unexpected(FrameError(io));
        }
        // got is raised by the caller after this returns, so it is still 0 at the frame's first
        // bytes and the clock starts just once.
        if (got == 0) started = now;
        progress = now;
        // Checked after successful reads too; otherwise a peer sending a byte now and then would
        // not stall and could stretch the frame without end.
        if (now - started > limits.frame_deadline) return std::unexpected(io_error(ETIMEDOUT, true));
        return *n;
      }
      if (!n.error().timed_out()) {
        auto io = n.error();
        io.mid_frame = got > 0;
        return std::unexpected(FrameError(io));
      }
      if (got == 0) return 0;  // idle between frames
      // Inside a frame, a read time-out is just a chance to look at the clock and the stop flag;
      // if no bound is passed, the wait goes on. The bounds are thus noticed up to one read
      // time-out late.
      if (shared.shutdown.load() || now - progress > limits.stall_limit ||
          now - started > limits.frame_deadline)
        return std::unexpected(io_error(ETIMEDOUT, true));
    }
  };
  while (got < sizeof header) {
    auto n = TAVO_TRY(read(reinterpret_cast<char*>(header) + got, sizeof header - got));
    // Zero can only mean idle here, since end of stream comes back as an error.
    if (n == 0) return ReadOutcome::Idle;
    got += n;
  }
  // Big-endian: the bytes 00 01 00 02 make 65538.
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Refused before any memory is taken for the body.
  if (length > tavo_ipc::MAX_FRAME) return std::unexpected(FrameError(FrameError::TooLarge{length, true}));
  Charge charge(budget);
  // The buffer is reused between frames. Its size has to start at 0, because the growth below is
  // charged as the difference from the current size.
  body.clear();
  std::size_t have = 0;
  while (have < length) {
    // Grows only once the buffer is full, by doubling from 64 KiB up to the frame's length. A body
    // of 200000 bytes goes through 65536, 131072 and 200000, with charges of 65536, 65536 and
    // 68928. A length of 0 skips the loop and yields an empty body.
    if (have == body.size()) {
      const std::size_t next = std::min(length, std::max<std::size_t>(64 * 1024, 2 * have));
      if (!charge.grow(next - body.size())) return std::unexpected(io_error(ENOBUFS, true));
      body.resize(next);
    }
    auto n = TAVO_TRY(read(body.data() + have, body.size() - have));
    have += n;
  }
  body.resize(length);
  return ReadOutcome::Frame;
}

std::expected<void, FrameError> write_response(tavo_ipc::UnixStream& stream, tavo_ipc::Response response) {
  std::string bytes = tavo_ipc::to_json_bytes(response);
  // An oversized answer is replaced by an error under the same request id, so the peer still gets
  // a reply and the connection can go on.
  if (bytes.size() > tavo_ipc::MAX_FRAME) {
    response.body = internal(FrameError(FrameError::TooLarge{bytes.size(), false}).message());
    bytes = tavo_ipc::to_json_bytes(response);
  }
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto w = stream.write_all(header, 4); !w) return std::unexpected(FrameError(w.error()));
  if (auto w = stream.write_all(bytes.data(), bytes.size()); !w)
    return std::unexpected(FrameError(w.error()));
  return {};
}

// Returns without error when the peer closes between frames or the service stops. A frame that
// cannot be read or parsed ends the connection with an error and no reply.
std::expected<void, FrameError> serve_connection(Shared& shared, tavo_ipc::UnixStream stream,
                                                 const ServerLimits& limits, Budget& budget) {
  // Without a time-out a quiet peer would keep the thread inside the read, and the shutdown flag
  // would not be looked at.
  if (auto t = stream.set_read_timeout(limits.read_timeout); !t)
    return std::unexpected(FrameError(t.error()));
  // A peer that stops reading cannot hold a connection thread (and so the stop) for long.
  const timeval send_limit{10, 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  // Empty until a Hello arrives; a later Hello replaces the name.
  std::string client;
  std::string body;
  for (;;) {
    auto outcome = read_frame_body(shared, stream, limits, budget, body);
    if (!outcome) {
      // End of stream counts as a normal close only before a frame's first byte; in the middle of
      // a frame it is reported.
      if (const auto* io = outcome.error().as<FrameError::Io>(); io && io->unexpected_eof && !io->mid_frame)
        return {};
      return std::unexpected(std::move(outcome.error()));
    }
    if (*outcome == ReadOutcome::Idle) {
      if (shared.shutdown.load()) return {};
      continue;
    }
    auto request = tavo_ipc::from_json_bytes<tavo_ipc::Request>(body);
    if (!request) return std::unexpected(std::move(request.error()));
    // The stop may have come while the frame was being read; such a request is dropped rather than
    // started.
    if (shared.shutdown.load()) return {};
    // The name has to be copied before the body is moved into handle on the next line, and this
    // way the Hello itself is already handled under it.
    if (const auto* hello = std::get_if<tavo_ipc::request::Hello>(&request->body)) client = hello->client;
    ResponseResult answer = handle(shared, client, std::move(request->body));
    if (auto w = write_response(stream, tavo_ipc::Response{request->id, std::move(answer)}); !w)
      return std::unexpected(std::move(w.error()));
  }
}

// Uses the credentials the kernel recorded for the peer of the socket. If they cannot be fetched,
// the peer counts as another user.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

std::shared_ptr<RequestHandler> unavailable_handler() {
  return std::make_shared<Unavailable>();
}

// An exact, case-sensitive match, so the empty name of a connection that has not sent a Hello
// gives false.
bool is_trusted(std::string_view client) {
  return client == "tavo-cli" || client == "tavo-desktop";
}

IpcError internal(std::string text) {
  return IpcError::make("internal", std::move(text), false);
}

ResponseResult handle(Shared& shared, std::string_view client, tavo_ipc::RequestBody body) {
  namespace rq = tavo_ipc::request;
  const bool trusted = is_trusted(client);
  // Stands before the dispatch, so the three listed kinds are refused whichever branch or handler
  // would have taken them.
  if (!trusted && (std::holds_alternative<rq::Locate>(body) || std::holds_alternative<rq::SetRoots>(body) ||
                   std::holds_alternative<rq::SetSettings>(body)))
    return IpcError::make("access_denied", "这个请求只对桌面端开放", false);
  // Protocol 1 or lower is acknowledged with true; protocol 2 still gets an acknowledgement, but
  // with false.
  if (const auto* hello = std::get_if<rq::Hello>(&body))
    return tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, hello->protocol <= 1};
  if (std::holds_alternative<rq::Warm>(body)) {
    // Returns without waiting for the load, so Ok does not mean that the model is ready, and a
    // failed load shows only in the log.
    warm(shared);
    return tavo_ipc::response::Ok{};
  }
  if (std::holds_alternative<rq::DownloadModel>(body)) {
    if (auto started = start_model_download(shared); !started) return internal(std::move(started.error()));
    return tavo_ipc::response::Ok{};
  }
  if (std::holds_alternative<rq::Pause>(body)) {
    shared.paused.store(true);
    log::info(kTarget, "用户暂停建索引");
    return tavo_ipc::response::Ok{};
  }
  if (std::holds_alternative<rq::Resume>(body)) {
    shared.paused.store(false);
    log::info(kTarget, "用户继续建索引");
    return tavo_ipc::response::Ok{};
  }
  if (std::holds_alternative<rq::Reindex>(body)) {
    shared.reindex.store(true);
    return tavo_ipc::response::Ok{};
  }
  if (std::holds_alternative<rq::Shutdown>(body)) {
    // Only sets the flag. The Ok is still written, and the connection closes the next time its
    // loop looks.
    shared.shutdown.store(true);
    return tavo_ipc::response::Ok{};
  }
  // A missing handler turns the remaining requests into error replies instead of a null call.
  std::shared_ptr<RequestHandler> handler = shared.handler ? shared.handler : unavailable_handler();
  return handler->handle(shared, trusted, std::move(body));
}

// Serves one stream on the calling thread with a budget of its own, so the limit is not shared
// with other connections as it is under serve.
std::expected<void, FrameError> connection(Shared& shared, tavo_ipc::UnixStream stream,
                                           const ServerLimits& limits) {
  Budget budget;
  budget.limit = limits.buffered_bytes;
  return serve_connection(shared, std::move(stream), limits, budget);
}

void serve(Shared& shared, Fd listener, const ServerLimits& limits) {
  // The connection threads hold references to this budget and to limits, so neither may go away
  // before join_all has returned.
  Budget budget;
  budget.limit = limits.buffered_bytes;
  ConnectionThreads threads;
  while (!shared.shutdown.load()) {
    // The stop wakes the loop with a connection; the time-out covers a socket path that another
    // process has taken over meanwhile, where that connection never arrives.
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 250) == 0) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, fmt::format("accept 失败：{}", Error::system(errno).message()));
      // A lasting failure, such as running out of descriptors, would otherwise spin this loop and
      // flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The stream takes over the descriptor, so the exits below need no close of their own.
    tavo_ipc::UnixStream stream(fd);
    if (shared.shutdown.load()) break;
    // Finished threads are collected before active() is compared with the limit.
    threads.reap();
    if (!peer_is_own_user(fd)) {
      log::warn(kTarget, "拒绝其他用户的连接");
      continue;
    }
    if (threads.active() >= limits.max_connections) {
      log::warn(kTarget, "连接太多，关闭新连接", {{"limit", std::to_string(limits.max_connections)}});
      continue;
    }
    try {
      threads.spawn([&shared, &limits, &budget, s = std::move(stream)]() mutable {
        if (auto r = serve_connection(shared, std::move(s), limits, budget); !r)
          log::debug(kTarget, fmt::format("连接结束：{}", r.error().message()));
      });
    } catch (const std::system_error& e) {
      // The stream had already moved into the lambda, so it is destroyed together with it and the
      // loop carries on with the next connection.
      log::warn(kTarget, fmt::format("连接线程没有启动，关闭连接：{}", e.what()));
    }
  }
  // The listener closes before the join, so no new clients queue up on it while the remaining
  // connections wind down.
  listener.reset();
  threads.join_all();
}

}  // namespace tavo_daemon::server
