// The request head and the checks made on it before anything reaches the dispatcher.
//
// The head is read line by line as bytes arrive, so the bounds hold whatever the client sends:
// a line longer than `max_line` or a head longer than `max_head` is refused as soon as the bytes
// that pass the bound are seen, never buffered first.
#include <limits>

#include "tavo_daemon/http.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::http {

namespace {

// Holds "\r" and "\n" as well, so trimming a raw line also removes its line end; take_line relies
// on that to recognise the blank line.
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The next white-space-separated word at or after `at`; `at` moves past it.
std::string_view next_word(std::string_view s, std::size_t& at) {
  // For "POST /v1/rpc HTTP/1.1" the first call returns "POST" and leaves `at` at 4, the second
  // returns "/v1/rpc" and leaves it at 12. Once the words run out, this and later calls return an
  // empty view.
  const auto first = s.find_first_not_of(kSpace, at);
  if (first == std::string_view::npos) {
    at = s.size();
    return {};
  }
  const auto end = std::min(s.find_first_of(kSpace, first), s.size());
  at = end;
  return s.substr(first, end - first);
}

// True for empty text: host_without_port thus accepts "localhost:" with no port, while
// content_length_value has to test for empty itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A line's length without its line end ("\n", or "\r\n"); an unfinished line's last "\r" may
// still become part of one.
std::size_t content_length_of_line(const std::string& line) {
  std::size_t n = line.size();
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > 0 && line[n - 1] == '\r') --n;
  return n;
}

}  // namespace

// May be called with pieces cut anywhere: an unfinished line waits in `line_` for the next call.
// On Complete, `consumed` stops just past the blank line, and the bytes after it belong to the
// body, which the caller must keep.
HeadReader::Status HeadReader::feed(std::string_view bytes, std::size_t& consumed) {
  consumed = 0;
  while (consumed < bytes.size()) {
    const auto nl = bytes.find('\n', consumed);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line_.append(bytes.substr(consumed, end - consumed));
    total_ += end - consumed;
    consumed = end;
    // The line bound leaves out the line end, the head bound counts every byte. Testing before the
    // newline check means an endless line is refused without its end ever arriving.
    if (content_length_of_line(line_) > limits_.max_line || total_ > limits_.max_head) return Status::Invalid;
    if (nl == std::string_view::npos) return Status::More;
    const Status s = take_line(line_);
    // take_line works on a view of `line_`, so the clearing has to come after it.
    line_.clear();
    if (s != Status::More) return s;
  }
  return Status::More;
}

// For a client that closes its sending side without a blank line. The leftover text is taken as a
// last line and the end of the stream counts as the end of the head, so More from take_line
// becomes Complete; a stream with no bytes at all is Invalid.
HeadReader::Status HeadReader::finish() {
  if (total_ == 0) return Status::Invalid;
  if (!line_.empty()) {
    const Status s = take_line(line_);
    line_.clear();
    if (s == Status::Invalid) return s;
  }
  return Status::Complete;
}

HeadReader::Status HeadReader::take_line(std::string_view line) {
  // The first line is taken as the request line whatever it holds. Missing words leave method or
  // path empty, which check_head then refuses; the version word is not read.
  if (!request_line_) {
    request_line_ = true;
    std::size_t at = 0;
    head_.method = next_word(line, at);
    head_.path = next_word(line, at);
    return Status::More;
  }
  if (trim(line).empty()) return Status::Complete;
  // Counted before the colon is looked for, so lines without one use up the allowance too. The
  // 63rd line passes and the 64th is refused.
  if (++header_lines_ >= 64) return Status::Invalid;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return Status::More;
  const std::string name = tavo_platform::utf8::ascii_lower(trim(line.substr(0, colon)));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "host")
    head_.host = std::string(value);
  else if (name == "authorization")
    head_.authorization = std::string(value);
  else if (name == "content-length")
    head_.content_length = content_length_value(value);
  return Status::More;
}

std::string host_without_port(std::string_view value) {
  std::string_view host = value;
  // "[::1]:8080" gives "::1", because the brackets keep the address's own colons apart from the
  // port's. Elsewhere the last colon is cut only when digits or nothing follow it:
  // "localhost:8080" gives "localhost".
  if (!value.empty() && value.front() == '[') {
    host = value.substr(1);
    host = host.substr(0, host.find(']'));
  } else if (const auto colon = value.rfind(':');
             colon != std::string_view::npos && all_digits(value.substr(colon + 1))) {
    host = value.substr(0, colon);
  }
  return tavo_platform::utf8::ascii_lower(host);
}

// Compares text and looks nothing up, so another name is refused even if it resolves to the
// loopback address.
bool host_allowed(std::string_view value) {
  const std::string host = host_without_port(value);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() < scheme.size() || authorization.substr(0, scheme.size()) != scheme) return false;
  const std::string_view given = trim(authorization.substr(scheme.size()));
  // Equal lengths keep given[i] in range below. After that `diff` gathers the differing bits of
  // every byte and stays 0 only when all of them match.
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  // Read through a volatile so that the loop is not cut short at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

// Anything unusable (empty, "-1", "12a", too big for 64 bits) becomes the largest value, which
// check_head answers with 413, so no separate error path is needed. A leading "+" is accepted:
// "+12" gives 12.
std::uint64_t content_length_value(std::string_view value) {
  constexpr auto too_large = std::numeric_limits<std::uint64_t>::max();
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !all_digits(value)) return too_large;
  std::uint64_t n = 0;
  for (char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a digit 5 just fits the maximum, while a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (too_large - digit) / 10) return too_large;
    n = n * 10 + digit;
  }
  return n;
}

// The first failing check decides the answer. Host and token come before path and method, so a
// caller without the token gets the same 401 for any path.
std::optional<Refusal> check_head(const Head& head, std::string_view token) {
  if (!head.host || !host_allowed(*head.host)) return Refusal{403, "access_denied", "Host 不允许"};
  if (!head.authorization || !bearer_matches(*head.authorization, token))
    return Refusal{401, "unauthorized", "需要 bearer token"};
  if (head.path != "/v1/rpc") return Refusal{404, "not_found", "没有这个路径"};
  if (head.method != "POST") return Refusal{405, "invalid_request", "只接受 POST"};
  // The caller allocates a body buffer of this length right after the check, so the bound must
  // hold before then; exactly MAX_BODY passes.
  if (head.content_length > MAX_BODY) return Refusal{413, "invalid_request", "请求体太大"};
  return std::nullopt;
}

// The caller refuses these kinds over HTTP after parsing the body. Any kind not listed goes on to
// the dispatcher, so a new request that controls the service must be added here.
bool is_management(const tavo_ipc::RequestBody& body) {
  namespace rq = tavo_ipc::request;
  return std::holds_alternative<rq::Pause>(body) || std::holds_alternative<rq::Resume>(body) ||
         std::holds_alternative<rq::Reindex>(body) || std::holds_alternative<rq::Shutdown>(body) ||
         std::holds_alternative<rq::Locate>(body) || std::holds_alternative<rq::SetSettings>(body) ||
         std::holds_alternative<rq::SetRoots>(body);
}

// Maps the dispatcher's error codes; an unknown code becomes 500. Refusals from check_head carry
// their own status, because "invalid_request" there goes with 405 or 413 and not 400.
std::uint16_t status_for(std::string_view code) {
  if (code == "invalid_request") return 400;
  if (code == "unauthorized") return 401;
  if (code == "access_denied") return 403;
  if (code == "not_found") return 404;
  if (code == "not_ready") return 503;
  return 500;
}

// A status without a case here is sent with the 500 text, so a new status needs its own entry.
std::string_view reason_for(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::string error_json(std::string_view code, std::string_view message) {
  return tavo_ipc::to_json_bytes(tavo_ipc::IpcError::make(code, std::string(message), false));
}

// `length` counts the body's bytes, not characters. The blank line that ends the head is added
// last, so the extra 401 header still falls inside it.
std::string answer_head(std::uint16_t status, std::size_t length) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n",
      status, reason_for(status), length);
  if (status == 401) head += "WWW-Authenticate: Bearer\r\n";
  head += "\r\n";
  return head;
}

}  // namespace tavo_daemon::http
