// Test helpers: the real executable in tool-server mode on pipes, and a scripted stand-in for
// the indexing service on a Unix socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_ipc/socket.hpp"
#include "tavo_test/child_process.hpp"
#include "tavo_test/eventually.hpp"

namespace tavo_mcp_test {

using tavo_test::read_text;

using tavo_test::eventually;

// A child process with its standard input and output on pipes and its standard error in a file.
class Child {
 public:
  // Both pipes are close-on-exec so that the child does not inherit the parent's ends: a child
  // holding the write end of its own input would never see it end. If a pipe cannot be made, pid()
  // stays -1.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& stderr_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // The parent closes its copies of the child's two ends straight after this. If it kept out[1],
    // read_line would never see the end of the output.
    pid_ = tavo_test::spawn(std::move(argv), env, stderr_file, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_stdin();
    close_stdout();
    // Once status_ is set the process has been reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Writes bytes to the child's standard input; false once that fails.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes; the loop sends the rest.
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a second call, including the destructor's, do nothing instead of closing a
    // number that may have been reused.
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line of standard output (without "\n"), or none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The deadline is fixed once, so output arriving in small pieces does not extend the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // One read can bring several lines. After "a\nb\npar", two calls return "a" and "b" from the
      // buffer without polling, and "par" waits for its newline; if the output ends first, it is
      // not returned.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Every remaining line until standard output ends.
  std::vector<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The limit applies to each line anew, and a timeout ends the list just as the end of output
    // does.
    std::vector<std::string> lines;
    while (auto line = read_line(limit)) lines.push_back(*line);
    return lines;
  }

  bool running() {
    // A reaped child cannot be waited for again: waitpid would fail and the code below would
    // report it as running.
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by signal is reported the shell's way, as 128 plus the signal number: SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // running() stores the exit status while it is polled, so the result is empty if the child
    // outlives the limit.
    eventually([&] { return !running(); }, limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// A stand-in for the service: accepts connections on `path` and answers each request frame
// with what the script returns. The handshake is answered like the service does unless the
// script says otherwise.
class FakeService {
 public:
  // Silent drops the request but keeps reading from the connection; Close ends it.
  enum class Action { Answer, Silent, Close };
  struct Step {
    Action action = Action::Answer;
    tavo_ipc::Response response;
  };
  using Script = std::function<Step(const tavo_ipc::Request&)>;

  static Step answer(std::uint64_t id, tavo_ipc::ResponseBody body) {
    return Step{Action::Answer, tavo_ipc::Response{id, std::move(body)}};
  }
  static Step error(std::uint64_t id, tavo_ipc::IpcError e) {
    return Step{Action::Answer, tavo_ipc::Response{id, std::move(e)}};
  }

  // The socket is already listening when the constructor returns, so a client may connect at once.
  // The script is called from one thread per connection, so any state it shares between
  // connections needs its own locking.
  FakeService(std::filesystem::path path, Script script)
      : path_(std::move(path)), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path with its closing zero, 107 bytes on Linux; a longer one is
    // cut.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeService() {
    // The order matters. Shutting down the listener wakes the blocked accept, and joining the
    // acceptor means no further connection or worker is added. Shutting down the connections then
    // ends the workers' reads.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because a worker may still need it to record a request. The
    // descriptors are closed only afterwards, since serve() uses them until it returns.
    for (auto& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  std::size_t connections() {
    std::lock_guard lock(mutex_);
    // Counts every connection accepted so far, including those that have ended.
    return accepted_;
  }
  // The requests received after the handshakes, in order.
  std::vector<tavo_ipc::RequestBody> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> clients() {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  // Closes every open connection from the service's side.
  void drop_connections() {
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: the workers see the end and finish, the destructor closes the
    // descriptors, and new connections are still accepted.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // An interrupted accept is retried; any other failure, such as the destructor's shutdown,
      // ends the thread.
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      ++accepted_;
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // The stream works on a duplicate, so fd stays valid for drop_connections and the destructor.
    // The shutdown afterwards acts on the connection itself, so the client sees it end although fd
    // is still open.
    tavo_ipc::UnixStream stream(::dup(fd));
    serve_stream(stream);
    ::shutdown(fd, SHUT_RDWR);
  }

  void serve_stream(tavo_ipc::UnixStream& stream) {
    while (true) {
      auto request = tavo_ipc::read_frame<tavo_ipc::Request>(stream);
      if (!request) return;
      Step step;
      if (auto* hello = std::get_if<tavo_ipc::request::Hello>(&request->body)) {
        {
          std::lock_guard lock(mutex_);
          clients_.push_back(hello->client);
        }
        // Called without the lock, so a script may itself use requests() or clients().
        step = script_(*request);
        // Id 0 means the script left the response at its default, and the normal acknowledgement
        // is sent. A response with another id, such as an error for this request, goes out as it
        // is.
        if (step.action == Action::Answer && step.response.id == 0)
          step = answer(request->id, tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, true});
      } else {
        {
          std::lock_guard lock(mutex_);
          // Recorded before the answer is sent, so a client that has its answer will find the
          // request in requests().
          requests_.push_back(request->body);
        }
        step = script_(*request);
      }
      if (step.action == Action::Close) return;
      if (step.action == Action::Silent) continue;
      if (!tavo_ipc::write_frame(stream, step.response)) return;
    }
  }

  std::filesystem::path path_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards the connection list, the counter and the recorded requests and clients.
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::size_t accepted_ = 0;
  std::vector<tavo_ipc::RequestBody> requests_;
  std::vector<std::string> clients_;
};

// A script that answers the handshake normally and every request with "ok".
inline FakeService::Step answer_ok(const tavo_ipc::Request& r) {
  // The empty step has response id 0, which serve_stream replaces with the handshake
  // acknowledgement.
  if (std::holds_alternative<tavo_ipc::request::Hello>(r.body)) return {};
  return FakeService::answer(r.id, tavo_ipc::response::Ok{});
}

}  // namespace tavo_mcp_test
