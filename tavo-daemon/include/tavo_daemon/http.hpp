// The local HTTP interface: the socket protocol's requests over HTTP on 127.0.0.1, for programs
// of the same machine that hold the bearer token.
//
// One route: POST "/v1/rpc" whose body is one RequestBody as JSON; the answer is the bare
// ResponseBody as JSON with 200, or an IpcError as JSON with the status of `status_for`. One
// request per connection, no keep-alive. Every request reaches server::handle as the untrusted
// client "http", after these checks in this order (the first that fails answers and ends the
// exchange): request line and headers ("请求头无效"), Host ("Host 不允许"), bearer token
// ("需要 bearer token"), path ("没有这个路径"), method ("只接受 POST"), announced length
// ("请求体太大"), body (the JSON reader's text), management kinds ("管理类请求只能经 Unix socket":
// pause, resume, reindex, shutdown, locate, set_settings, set_roots).
//
// Bounds, so that slow or endless clients cannot hold the service: a head line of at most 8 KiB,
// a head of at most 16 KiB and 63 header lines; the head within 10 s of the accept and the body
// within 10 s after it (deadlines over the exchange, not per read); at most 32 exchanges at
// once, later connections closed at once; at shutdown, exchanges still reading their head are
// closed.
//
// The token: 64 lower-case hex digits from 32 random bytes, in "http.token" beside the database,
// owner-only. An existing file is adopted only when it is a regular file of the service's user
// without group or other permissions (opened without following a link) and holds at least 32
// bytes of text; anything else is replaced, never read as the token. The token is never written
// to a log line, an answer or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_daemon/error.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_daemon/shared.hpp"
#include "tavo_ipc/request.hpp"

namespace tavo_daemon::http {

// The largest body a request may announce (inclusive).
inline constexpr std::uint64_t MAX_BODY = 1048576;

struct HttpLimits {
  std::size_t max_exchanges = 32;
  std::chrono::milliseconds head_deadline{10000};  // from the accept to the end of the head
  std::chrono::milliseconds body_deadline{10000};  // from the end of the head to the last body byte
  std::chrono::milliseconds send_timeout{10000};   // one write of the answer
  std::size_t max_line = 8192;                     // one head line, without its line end
  std::size_t max_head = 16384;                    // the whole head, line ends included
};

// The parsed request head.
struct Head {
  std::string method;                        // first word of the request line; empty when missing
  std::string path;                          // second word; empty when missing
  std::optional<std::string> host;           // last "Host" header, trimmed
  std::optional<std::string> authorization;  // last "Authorization" header, trimmed
  // Last "Content-Length" header; 0 without one; UINT64_MAX when it is not an unsigned decimal
  // number (optional "+", digits only, no overflow; empty is not a number): too large.
  std::uint64_t content_length = 0;
};

// Reads a request head from the bytes of a stream, line by line ("\n" ends a line; white space,
// "\r" included, is trimmed). Header names are matched without regard to ASCII case; lines
// without ":" and other headers are ignored.
class HeadReader {
 public:
  enum class Status {
    More,      // the head goes on
    Complete,  // an empty line (or the end of the stream) ended it
    Invalid,   // 400 "请求头无效": nothing before the end, 64 header lines, a bound passed
  };
  explicit HeadReader(const HttpLimits& limits = {}) : limits_(limits) {}
  // Takes bytes up to the end of the head; `consumed` says how many (the rest is body).
  Status feed(std::string_view bytes, std::size_t& consumed);
  // The stream ended.
  Status finish();
  const Head& head() const { return head_; }

 private:
  Status take_line(std::string_view line);

  HttpLimits limits_;
  Head head_;
  std::string line_;
  std::size_t total_ = 0;
  std::size_t header_lines_ = 0;
  bool request_line_ = false;
};

// An answer that ends the exchange before `handle`.
struct Refusal {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The host of a Host value without its port, lower-cased: "[::1]:80" → "::1", "a:80" → "a".
std::string host_without_port(std::string_view value);
// "localhost", "127.0.0.1" or "::1" after host_without_port.
bool host_allowed(std::string_view value);
// "Bearer " (this case, one space), then the token after trimming; compared in time that does
// not depend on where the texts differ.
bool bearer_matches(std::string_view authorization, std::string_view token);
// The value of a Content-Length header as Head keeps it.
std::uint64_t content_length_value(std::string_view value);
// The checks on a complete head: Host, token, path, method, announced length.
std::optional<Refusal> check_head(const Head& head, std::string_view token);
// Kinds that change the service's running state or its configuration, and "locate".
bool is_management(const tavo_ipc::RequestBody& body);

// The status of an error answer of `handle` for its code.
std::uint16_t status_for(std::string_view code);
// The reason phrase of a status of the table ("OK", "Bad Request", …).
std::string_view reason_for(std::uint16_t status);
// The compact JSON of the IpcError {code, message, false}.
std::string error_json(std::string_view code, std::string_view message);
// The whole answer's head for `status` and a body of `length` bytes.
std::string answer_head(std::uint16_t status, std::size_t length);

// The database path's folder joined with "http.token" ("." without a folder).
std::filesystem::path token_path(const std::filesystem::path& db);
// Adopts the existing token or makes a new one (see above). Errors: the system error of the mode
// change, "读取随机数", "创建 {path}", or the write's system error.
std::expected<std::string, Error> ensure_token(const std::filesystem::path& path);
// A listener on 127.0.0.1:`port` (0: any free port), close-on-exec, with SO_REUSEADDR so that a
// restarted service rebinds at once while old connections sit in TIME_WAIT. Error context:
// "监听 127.0.0.1:{port}".
std::expected<server::Fd, Error> bind(std::uint16_t port);
// "127.0.0.1:{port}" of a bound listener. Error context: "监听 127.0.0.1:{port}".
std::expected<std::string, Error> local_address(const server::Fd& listener, std::uint16_t port);

// What the service's start prepares when the interface is on.
struct Prepared {
  std::string token;
  server::Fd listener;
  std::string addr;  // "127.0.0.1:{port}", for Shared::http_addr
};
// ensure_token beside `db`, bind and local_address; logs "本地 HTTP 接口已开启" with `addr`.
std::expected<Prepared, Error> prepare(const std::filesystem::path& db, std::uint16_t port);

// Writes one answer (head, then body) and ends sending; the system error when a write fails.
std::expected<void, Error> respond(int fd, std::uint16_t status, std::string_view body);

// The accept loop: runs until Shared::shutdown and every connection thread has ended.
void serve(Shared& shared, server::Fd listener, std::string token, const HttpLimits& limits = {});
// One exchange on an accepted connection; the I/O error (a time-out included) that ended it
// without an answer. The connection is closed on return.
std::expected<void, Error> connection(Shared& shared, server::Fd stream, std::string_view token,
                                      const HttpLimits& limits = {});

}  // namespace tavo_daemon::http
