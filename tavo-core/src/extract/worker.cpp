// The extraction worker process: reads one request at a time from descriptor 3, extracts, and
// answers. It holds no state between requests; anything a parser leaks dies with the process
// when the service replaces it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "extract/file_io.hpp"
#include "extract/wire.hpp"
#include "tavo_core/extract/sandbox.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_ASAN 1
#endif
#endif

namespace tavo_core::extract {
namespace {

constexpr int kSock = 3;

// The 4-byte length with the file's descriptor attached, then the body. False at end of input.
bool receive(std::string& body, detail::UniqueFd& file) {
  char lenbuf[4];
  iovec iov{lenbuf, sizeof(lenbuf)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(kSock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(lenbuf))) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      file = detail::UniqueFd(fd);
    }
  }
  std::uint32_t len = 0;
  std::memcpy(&len, lenbuf, 4);
  if (len > wire::kMaxRequest) return false;
  body.resize(len);
  for (std::size_t got = 0; got < len;) {
    const ssize_t m = ::read(kSock, body.data() + got, len - got);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    got += static_cast<std::size_t>(m);
  }
  return true;
}

bool answer(const std::string& body) {
  std::string frame(8, '\0');
  const std::uint64_t len = body.size();
  std::memcpy(frame.data(), &len, 8);
  frame += body;
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::write(kSock, frame.data() + sent, frame.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ExtractResult serve(const wire::Request& req, int fd, const WorkerTable& table) {
  std::string bytes;
  // One byte past the limit tells a file that grew since the service checked its size.
  if (auto r = detail::read_up_to(fd, bytes, req.max_bytes + 1, 0); !r) return std::unexpected(r.error());
  if (bytes.size() > req.max_bytes)
    return std::unexpected(ExtractError::TooLarge{bytes.size(), req.max_bytes});
  const auto it = table.find(req.route);
  if (it == table.end()) return std::unexpected(ExtractError::unsupported(req.route));
  ExtractLimits limits;
  limits.max_bytes = req.max_bytes;
  limits.max_pdf_pages = req.max_pdf_pages;
  try {
    return it->second(bytes, limits);
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::crashed(e.what()));
  } catch (...) {
    return std::unexpected(ExtractError::crashed("未知 panic"));
  }
}

void limit_address_space(std::uint64_t bytes) {
#ifndef TAVO_ASAN
  if (bytes == 0) return;
  rlimit r{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_AS, &r);
#else
  (void)bytes;  // the sanitizer's shadow memory needs terabytes of address space
#endif
}

}  // namespace

int worker_main(int argc, char** argv, const WorkerTable& table) {
  if (argc < 2 || std::string_view(argv[1]) != kWorkerArgument) return -1;
  std::uint64_t limit = 0;
  if (argc >= 3) {
    const std::string_view s(argv[2]);
    std::from_chars(s.data(), s.data() + s.size(), limit);
  }
  limit_address_space(limit);
  // Only standard input, output, error and the socket: descriptors the service opened without
  // close-on-exec (sockets, files of other components) must not be reachable by a parser.
  ::close_range(kSock + 1, ~0u, 0);
  std::string body;
  for (;;) {
    detail::UniqueFd file;
    if (!receive(body, file)) return 0;
    const auto req = wire::decode_request(body);
    if (!req || !file) return 2;  // a broken request: the service reads end of input
    const ExtractResult result = serve(*req, file.get(), table);
    file.reset();
    if (!answer(wire::encode_result(result))) return 0;
  }
}

}  // namespace tavo_core::extract
