// Shared pieces of the desktop tests: environment changes undone at the end, a stand-in service
// on a Unix socket, and recording stand-ins for the windows and the opener.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_desktop/commands.hpp"
#include "tavo_desktop/items.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/socket.hpp"

namespace tavo_desktop_test {

// These helpers let a test drive a real dispatcher against controlled surroundings. A command goes
// in through call, its requests travel over a Unix socket to FakeService, and effects on windows
// or files end in the recording host and opener. Service and dispatcher work on other threads, so
// the recorded lists are guarded by mutexes and read as copies. EnvGuard puts environment
// variables back when it leaves scope.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      // An empty optional means the variable did not exist, which differs from one set to an empty
      // string.
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    // The old value has to be saved before the change, or the destructor would restore the test's
    // own value.
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    // Only the first change is remembered, so setting a variable twice still restores what was
    // there before the test.
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A service stand-in: answers "hello" with a compatible hello_ack (unless told otherwise) and
// every other request through `answer`. `stall_hello` / `stall_request` keep it silent while set.
class FakeService {
 public:
  using Answer = std::function<tavo_ipc::ResponseResult(const tavo_ipc::RequestBody&)>;

  explicit FakeService(std::filesystem::path socket) : socket_(std::move(socket)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The thread starts in the body because it uses members declared after thread_, which would
    // not yet exist in the initializer list. The socket is listening by then, so clients can
    // connect once the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeService() {
    // The order matters: stop_ ends the serving loops, shutdown wakes the blocked accept, and the
    // accepting thread is joined first because it alone appends to workers_.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
    ::unlink(socket_.c_str());
  }

  // It runs on the connection's thread without the lock, so assign it before the first request is
  // sent.
  Answer answer = [](const tavo_ipc::RequestBody&) {
    return tavo_ipc::ResponseResult(tavo_ipc::response::Ok{});
  };
  std::atomic<bool> stall_hello{false};
  std::atomic<bool> stall_request{false};
  // Counts accepted connections, including those that never send a request.
  std::atomic<int> connections{0};
  std::atomic<int> stalled{0};  // requests (or hellos) held unanswered

  // Hellos are not recorded, only the requests after them, in the order they were read.
  std::vector<tavo_ipc::RequestBody> seen() {
    std::lock_guard l(mutex_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections;
      workers_.emplace_back([this, c] { serve(tavo_ipc::UnixStream(c)); });
    }
  }
  void serve(tavo_ipc::UnixStream s) {
    (void)s.set_read_timeout(std::chrono::milliseconds(100));
    // The 100 ms read timeout brings an idle connection back to this check, so the destructor does
    // not wait for the client to hang up.
    while (!stop_) {
      auto req = tavo_ipc::read_frame<tavo_ipc::Request>(s);
      if (!req) {
        // After part of a frame has been read, the start of the next one is unknown and the
        // connection must end. A timeout between frames loses nothing and just tries again.
        if (req.error().mid_frame()) return;
        if (auto* io = std::get_if<tavo_ipc::FrameError::Io>(&req.error().variant()); io && io->timed_out())
          continue;
        return;
      }
      const bool hello = std::holds_alternative<tavo_ipc::request::Hello>(req->body);
      if (hello ? stall_hello.load() : stall_request.load()) {
        // Lets a test wait until a request is really being held before it acts.
        ++stalled;
        // Silent until told otherwise; then the connection is dropped unanswered.
        while (!stop_ && (hello ? stall_hello.load() : stall_request.load()))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      tavo_ipc::ResponseResult out;
      if (hello) {
        out = tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, true};
      } else {
        {
          // The inner block releases the lock before answer runs, so a slow answer does not hold
          // up seen().
          std::lock_guard l(mutex_);
          seen_.push_back(req->body);
        }
        out = answer(req->body);
      }
      // The request's id is sent back so the client can match the answer. A failed write ends the
      // connection.
      if (!tavo_ipc::write_frame(s, tavo_ipc::Response{req->id, std::move(out)})) return;
    }
  }

  std::filesystem::path socket_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<tavo_ipc::RequestBody> seen_;
};

class RecordingHost : public tavo_desktop::Host {
 public:
  std::expected<void, tavo_desktop::CmdError> show_settings(const std::optional<std::string>& s) override {
    std::lock_guard l(m);
    // The placeholder keeps a missing section apart from an empty one.
    calls.push_back("settings:" + s.value_or("<none>"));
    return {};
  }
  void quick_hide() override { record("quick_hide"); }
  void continue_in_window(const std::string& q) override { record("continue:" + q); }
  void preview(std::int64_t id) override { record("preview:" + std::to_string(id)); }
  std::expected<std::optional<std::string>, tavo_desktop::CmdError> pick_folder(
      const std::string& t) override {
    record("pick:" + t);
    return picked;
  }
  void record(std::string s) {
    std::lock_guard l(m);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  // What pick_folder returns, empty by default. It is read without the lock, so set it before
  // issuing the command.
  std::optional<std::string> picked;
  std::mutex m;
  std::vector<std::string> calls;
};

class RecordingOpener : public tavo_desktop::Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard l(m);
    calls.push_back("open " + uri);
    return {};
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& p) override {
    std::lock_guard l(m);
    calls.push_back("reveal " + p.string());
    return {};
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

struct Answer {
  bool ok = false;
  std::string value;
};

// Calls a command and waits for its answer (sync or async).
inline Answer call(tavo_desktop::Dispatcher& d, std::string_view name, const nlohmann::json& args,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The callback shares ownership of the promise, so an answer arriving after the wait has given
  // up still finds it alive.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // A promise accepts one value, so a second answer to the same call would throw.
  d.call(name, args, [promise](bool ok, std::string v) { promise->set_value(Answer{ok, std::move(v)}); });
  // A timeout gives ok = false with a marker that is not JSON, so parsing it as an error object
  // fails.
  if (future.wait_for(limit) != std::future_status::ready) return Answer{false, "<no answer>"};
  return future.get();
}

}  // namespace tavo_desktop_test
