// What the service's start prepares for the HTTP interface: the bearer token and the listener.
//
// The token file sits beside the database, and that folder may be one that other users can write
// to (a database put in a shared place with TAVO_DB). So an existing file is trusted only when it
// cannot have been planted: opened without following a link, a regular file, owned by the
// service's user, without group or other permissions. Anything else is removed and a new token
// made with exclusive creation; if someone wins the race and puts a file there in between, the
// creation fails and so does the start, rather than the service adopting their token.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavo_daemon/http.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::http {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::http";
// Far above any token a client could send within the head's line bound.
constexpr std::size_t kMaxTokenFile = 4096;

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The token of an existing file that may be adopted (its mode set to 0600), none when the file
// must be replaced; an error only when the mode change fails.
std::expected<std::optional<std::string>, Error> adopt(const fs::path& path) {
  server::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxTokenFile))
    return std::nullopt;
  std::string text(kMaxTokenFile + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > kMaxTokenFile) return std::nullopt;
  }
  text.resize(have);
  if (!tavo_platform::utf8::is_valid(text)) return std::nullopt;
  const std::string_view token = trim(text);
  if (token.size() < 32) return std::nullopt;
  if (::fchmod(fd.get(), 0600) < 0) return std::unexpected(Error::system(errno));
  return std::string(token);
}

std::expected<std::string, Error> random_hex() {
  unsigned char bytes[32];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::system(errno).context("读取随机数"));
    have += static_cast<std::size_t>(n);
  }
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

std::string listen_context(std::uint16_t port) {
  return fmt::format("监听 127.0.0.1:{}", port);
}

}  // namespace

fs::path token_path(const fs::path& db) {
  const fs::path parent = db.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / "http.token";
}

std::expected<std::string, Error> ensure_token(const fs::path& path) {
  if (auto existing = TAVO_TRY(adopt(path))) return std::move(*existing);
  std::string token = TAVO_TRY(random_hex());
  ::unlink(path.c_str());
  server::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(Error::system(errno).context(fmt::format("创建 {}", path.string())));
  ::fchmod(fd.get(), 0600);  // exactly 0600 whatever the mask took away
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::system(errno));
    done += static_cast<std::size_t>(n);
  }
  return token;
}

std::expected<server::Fd, Error> bind(std::uint16_t port) {
  const auto fail = [&](int err) {
    return std::unexpected(Error::system(err).context(listen_context(port)));
  };
  server::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return fail(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return fail(errno);
  if (::listen(fd.get(), SOMAXCONN) < 0) return fail(errno);
  return fd;
}

std::expected<std::string, Error> local_address(const server::Fd& listener, std::uint16_t port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return std::unexpected(Error::system(errno).context(listen_context(port)));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(addr.sin_port));
}

std::expected<Prepared, Error> prepare(const fs::path& db, std::uint16_t port) {
  Prepared p;
  p.token = TAVO_TRY(ensure_token(token_path(db)));
  p.listener = TAVO_TRY(bind(port));
  p.addr = TAVO_TRY(local_address(p.listener, port));
  log::info(kTarget, "本地 HTTP 接口已开启", {{"addr", p.addr}});
  return p;
}

}  // namespace tavo_daemon::http
