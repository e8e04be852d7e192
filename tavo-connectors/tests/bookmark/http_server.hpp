// A small HTTP/1.1 server for the fetcher tests, on a loopback address and a free port. One
// thread accepts; each connection gets a thread, reads one request, asks the handler for the
// reply, writes it and closes. It records every request it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bookmark_test {

// What a handler returns for one request. serve() adds the blank line after head, so a head that
// already ends in one would push two extra bytes into the body.
struct Reply {
  std::string head;  // status line and headers, without the blank line
  std::string body;  // sent `repeat` times
  // Lets a test send a huge body without holding it in memory; 0 sends the head alone.
  std::uint64_t repeat = 1;
  // The wait comes before each byte, so 10 bytes at 50 ms take at least half a second.
  int trickle_ms = 0;  // > 0: one byte of the body every trickle_ms
};

struct Request {
  std::string raw;  // request line and headers
  std::string path;
  std::chrono::steady_clock::time_point at;  // when the connection was accepted
};

// Content-Length counts one copy of the body, whatever repeat is set to afterwards. The size is
// read before the body is moved from.
inline Reply reply(int status, std::string content_type, std::string body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size());
  if (!content_type.empty()) head += "\r\nContent-Type: " + content_type;
  return Reply{head, std::move(body)};
}

// Handlers run on the connection threads, possibly several at once, so state they share needs its
// own locking. mu_ guards requests_ and workers_.
class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Setup failures do not throw: check ok() before using the server. The port is left at 0 for
  // bind, so the system picks a free one and getsockname reads it back.
  explicit HttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ok_ = ok_ && ::listen(fd_, 64) == 0;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first, so no worker can be added after the swap. Workers are
  // joined without holding mu_, because one of them may still need it to record its request.
  ~HttpServer() {
    stop_ = true;
    accept_thread_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(workers_);
    }
    for (auto& t : threads) t.join();
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // This and endpoint() name the IPv4 loopback address; a server made with ipv6 has to be
  // addressed through port().
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts accepted connections, so it can run ahead of requests(), which grows once a request has
  // been read.
  int connections() const { return connections_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto at = std::chrono::steady_clock::now();
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c, at] { serve(c, at); });
    }
  }

  // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung up
  // into an error return instead of a SIGPIPE that would end the test process. Checking stop_ here
  // cuts long replies short at shutdown.
  bool send_all(int c, const char* data, std::size_t n) {
    while (n > 0) {
      if (stop_) return false;
      ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void serve(int c, std::chrono::steady_clock::time_point accepted) {
    std::string raw;
    char buf[4096];
    // Reading stops at the blank line or at about 64 KiB; a request body is not waited for.
    while (raw.find("\r\n\r\n") == std::string::npos && raw.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) break;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    req.at = accepted;
    req.raw = raw.substr(0, raw.find("\r\n\r\n"));
    auto sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the path is the 4 characters from 4,
    // "/a?b", query included.
    if (sp1 != std::string::npos && sp2 != std::string::npos) req.path = raw.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its reply will find its request
      // here. The lock is released first, so a handler may call requests() itself.
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    std::string head = r.head + "\r\n\r\n";
    if (send_all(c, head.data(), head.size())) {
      for (std::uint64_t i = 0; i < r.repeat; ++i) {
        if (r.trickle_ms > 0) {
          bool ok = true;
          for (char ch : r.body) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.trickle_ms));
            if (!(ok = send_all(c, &ch, 1))) break;
          }
          if (!ok) break;
        } else if (!send_all(c, r.body.data(), r.body.size())) {
          break;
        }
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

}  // namespace bookmark_test
