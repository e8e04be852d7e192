// A socket server in this process over a fresh store, with raw client helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "tavo_daemon/server.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_daemon_test {

// Records what reaches the handlers.
class RecordingHandler final : public tavo_daemon::server::RequestHandler {
 public:
  // The lock is held while `answer` runs too, so an `answer` must not take `mutex` itself. Only
  // the body's variant index is kept, which is why tests compare indices and not contents.
  tavo_ipc::ResponseResult handle(tavo_daemon::Shared&, bool trusted, tavo_ipc::RequestBody body) override {
    std::lock_guard l(mutex);
    seen.emplace_back(body.index(), trusted);
    if (answer) return (*answer)(body);
    return tavo_ipc::response::Ok{};
  }
  std::mutex mutex;
  std::vector<std::pair<std::size_t, bool>> seen;
  std::optional<std::function<tavo_ipc::ResponseResult(const tavo_ipc::RequestBody&)>> answer;
};

// Null when the store cannot be opened, so callers assert the pointer first. The store is opened
// from c.db before `c` is moved into the record.
inline std::unique_ptr<tavo_daemon::Shared> make_shared_record(const tavo_test::TempDir& dir) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.socket = dir / "tavo.sock";
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  if (!store) return nullptr;
  return std::make_unique<tavo_daemon::Shared>(std::move(c), std::move(*store));
}

// Frame bytes of any text.
inline std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // Big-endian length prefix, each cast keeping the low eight bits: a body of 300 bytes (0x012C)
  // gets 00 00 01 2C in front.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

inline std::string request(std::uint64_t id, tavo_ipc::RequestBody body) {
  return frame(tavo_ipc::to_json_bytes(tavo_ipc::Request{id, std::move(body)}));
}

class RawClient {
 public:
  // A failed connect does not throw; it leaves the stream empty, after which send() gives false
  // and receive() none.
  explicit RawClient(const std::filesystem::path& socket) {
    auto s = tavo_ipc::UnixStream::connect(socket);
    if (s) stream_.emplace(std::move(*s));
  }
  bool connected() const { return stream_.has_value(); }
  bool send(const std::string& bytes) {
    return stream_ && stream_->write_all(bytes.data(), bytes.size()).has_value();
  }
  // The next response, or none when the connection closed (or nothing came within `limit`).
  std::optional<tavo_ipc::Response> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!stream_) return std::nullopt;
    (void)stream_->set_read_timeout(limit);
    auto r = tavo_ipc::read_frame<tavo_ipc::Response>(*stream_);
    // Every read error ends as none, a time-out as well as a close; closed_within() is the call
    // that tells the two apart.
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Whether the server closed the connection within `limit` (end of file, not a time-out).
  bool closed_within(std::chrono::milliseconds limit) {
    // A client that never connected counts as closed.
    if (!stream_) return true;
    (void)stream_->set_read_timeout(limit);
    char c;
    // A byte that does arrive is consumed and yields false, so a later receive() on this client
    // would start in the middle of a frame. An error other than a time-out, such as a reset,
    // counts as closed.
    auto n = stream_->read_some(&c, 1);
    return (n && *n == 0) || (!n && !n.error().timed_out());
  }
  tavo_ipc::UnixStream& stream() { return *stream_; }

 private:
  std::optional<tavo_ipc::UnixStream> stream_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Handler and listening socket are in place before the thread starts, so a test may connect as
  // soon as this returns.
  void start(tavo_daemon::server::ServerLimits limits = {}) {
    shared = make_shared_record(dir);
    ASSERT_TRUE(shared);
    handler = std::make_shared<RecordingHandler>();
    shared->handler = handler;
    auto listener = tavo_daemon::server::bind(shared->config.socket);
    ASSERT_TRUE(listener) << listener.error().full();
    limits_ = limits;
    thread = std::thread([this, l = std::move(*listener)]() mutable {
      tavo_daemon::server::serve(*shared, std::move(l), limits_);
    });
  }
  void stop() {
    // Makes a second call harmless, as when a test stops the server itself before TearDown, and
    // covers tests that never started one.
    if (!thread.joinable()) return;
    // Set before the connection below, so a loop woken by it already finds the request to end.
    shared->shutdown.store(true);
    RawClient wake(shared->config.socket);
    thread.join();
  }
  void TearDown() override { stop(); }
  std::filesystem::path socket() const { return shared->config.socket; }

  // Declared before `shared` and so destroyed after it: the database and the socket lie in this
  // folder.
  tavo_test::TempDir dir;
  std::unique_ptr<tavo_daemon::Shared> shared;
  std::shared_ptr<RecordingHandler> handler;
  tavo_daemon::server::ServerLimits limits_;
  std::thread thread;
};

// Null both for no response and for one that is not an error. The pointer leads into `r` and is
// valid only as long as `r` lives.
inline const tavo_ipc::IpcError* error_of(const std::optional<tavo_ipc::Response>& r) {
  return r ? std::get_if<tavo_ipc::IpcError>(&r->body) : nullptr;
}

}  // namespace tavo_daemon_test
