// A raw TCP client for the HTTP interface's tests: sends bytes exactly as given and reads the
// answer to the end of the stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tavo_ipc/message.hpp"
#include "tavo_ipc/request.hpp"

namespace tavo_daemon_test {

// A header sent twice keeps its last value, and lookups must match the sender's upper and lower
// case.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string raw;
};

// The port of "127.0.0.1:{port}".
inline std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

// Owns one socket for one connection. Copying is off because two owners would close the same
// descriptor twice.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection does not throw: fd_ goes back to -1, which connected() and send() check.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Lent for direct socket calls; the client still closes it.
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into an error where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  // Everything until the server closes; none when nothing came before `limit` or on a reset.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string out;
    // One deadline for the whole answer, so a server sending byte by byte cannot stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Bytes already gathered are dropped here: an answer counts only once the stream has ended.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll returns to the deadline check above.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed (end of stream or reset) within `limit`, having sent nothing.
  bool closed_unanswered_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    // One byte received gives 1, so false; end of stream gives 0 and a reset -1, both true.
    return ::recv(fd_, &c, 1, 0) <= 0;
  }
  // Needs the server to close after answering, since a connection kept open uses up `limit` and
  // gives none.
  std::optional<HttpAnswer> exchange(const std::string& bytes,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!send(bytes)) return std::nullopt;
    auto raw = read_all(limit);
    if (!raw) return std::nullopt;
    return parse(*raw);
  }

  static std::optional<HttpAnswer> parse(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
    HttpAnswer a;
    a.raw = raw;
    // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 200 OK" the code sits at 9 to 11.
    a.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    // The last header's line ending is at head_end itself, so the step past it ends the loop.
    while (at < head_end) {
      const auto eol = raw.find("\r\n", at);
      const std::string line = raw.substr(at, eol - at);
      const auto colon = line.find(": ");
      if (colon != std::string::npos) a.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = eol + 2;
    }
    // Taken as received: the length is not checked against Content-Length.
    a.body = raw.substr(head_end + 4);
    return a;
  }

 private:
  int fd_ = -1;
};

// A request's bytes: POST /v1/rpc with Host, the token (when given) and `body`.
inline std::string rpc_request(std::uint16_t port, const std::optional<std::string>& token,
                               const std::string& body) {
  std::string r = "POST /v1/rpc HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
  if (token) r += "Authorization: Bearer " + *token + "\r\n";
  // The length counts bytes, not characters, so non-ASCII text stays correct.
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

inline std::string body_of(tavo_ipc::RequestBody body) {
  return tavo_ipc::to_json_bytes(body);
}

}  // namespace tavo_daemon_test
