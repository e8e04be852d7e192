// libcurl transfers for the page fetcher.
//
// Each hop is one easy handle driven by a multi handle polled every 50 ms, so a stop flag ends a
// transfer promptly whatever state it is in (resolving, connecting, reading). Redirects are not
// left to libcurl: each hop's target is parsed, stripped of credentials and fragment, checked
// for its scheme and (behind a proxy) for its literal address before anything is sent to it.
// Every socket libcurl opens passes through open_socket, which refuses non-public addresses.
#include "bookmark/transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "bookmark/address_policy.hpp"
#include "bookmark/charset.hpp"
#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::fetch {

namespace {

constexpr const char* kUserAgent = "Sorvanta/1.0.2 (local bookmark indexer)";
constexpr const char* kAccept = "Accept: text/html,application/xhtml+xml,text/plain;q=0.9";
constexpr int kMaxRedirects = 5;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The proxy libcurl would take from the environment for this URL, or empty. The fetcher sets it
// explicitly, so the socket check knows when a connection goes to a proxy.
std::string proxy_for(const tavo_core::url::Url& u) {
  std::string proxy = u.scheme == "http" ? env("http_proxy") : env("https_proxy");
  if (proxy.empty() && u.scheme == "https") proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return {};
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  std::string host = tavo_platform::utf8::ascii_lower(u.host.value_or(""));
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::size_t i = 0;
  while (i <= no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", ", i);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = tavo_platform::utf8::ascii_lower(no_proxy.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return {};
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return {};
  }
  return proxy;
}

struct Hop {
  CURL* easy = nullptr;
  const Network* network = nullptr;
  bool via_proxy = false;
  bool refused = false;
  bool body_done = false;  // the write callback ended the transfer on purpose
  std::uint64_t cap = 0;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
};

curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(data);
  const sockaddr* sa = &address->addr;
  if (!hop->via_proxy && !is_public(sa)) {
    std::string endpoint = endpoint_text(sa);
    const auto& allowed = hop->network ? hop->network->allowed_endpoints : std::vector<std::string>{};
    if (std::find(allowed.begin(), allowed.end(), endpoint) == allowed.end()) {
      hop->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    hop->body_done = true;  // only 2xx bodies are read
    return 0;
  }
  std::size_t room = static_cast<std::size_t>(hop->cap - std::min<std::uint64_t>(hop->cap, hop->body.size()));
  hop->body.append(data, std::min(n, room));
  if (n >= room) {
    hop->body_done = true;  // the cap: what lies beyond is not read
    return n == room ? n : 0;
  }
  return n;
}

std::string header_text(CURL* easy) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, "Content-Type", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
    return {};
  std::string_view v = h->value;
  bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
  return plain ? std::string(v) : std::string();
}

std::string media_type(std::string_view header) {
  std::string_view t = header.substr(0, header.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return tavo_platform::utf8::ascii_lower(t);
}

HttpError classify(CURLcode code, const Hop& hop, long status) {
  std::string text = hop.error[0] ? std::string(hop.error) : std::string(curl_easy_strerror(code));
  long os_errno = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  using K = HttpError::Kind;
  if (hop.refused && code == CURLE_COULDNT_CONNECT) return {K::PrivateAddress, "不抓取内网地址"};
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {K::NetworkDown, text};
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENETDOWN)
        return {K::NetworkDown, text};
      return {K::Other, text};
    case CURLE_OPERATION_TIMEDOUT:
      if (status == 0 && connect_time == 0) return {K::NetworkDown, text};
      return {K::TimedOut, text};
    default:
      if (os_errno == ETIMEDOUT) return {K::TimedOut, text};
      return {K::Other, text};
  }
}

struct HopResult {
  std::expected<Resp, HttpError> resp;
  std::string redirect;  // set for a redirect to follow
};

HopResult run_hop(const tavo_core::url::Url& target, std::chrono::milliseconds budget,
                  const TransferOptions& o) {
  using K = HttpError::Kind;
  tavo_core::url::Url clean = target;
  clean.username.clear();
  clean.password.clear();
  clean.fragment.reset();
  const std::string proxy = proxy_for(clean);
  Hop hop;
  hop.network = o.network;
  hop.via_proxy = !proxy.empty();
  hop.cap = o.cap;
  if (hop.via_proxy) {
    auto pub = literal_is_public(clean.host.value_or(""));
    std::string endpoint =
        clean.host.value_or("") + ":" +
        std::to_string(clean.port.value_or(tavo_core::url::default_port(clean.scheme).value_or(0)));
    const auto& allowed = o.network ? o.network->allowed_endpoints : std::vector<std::string>{};
    bool names_loopback = tavo_platform::utf8::ascii_lower(clean.host.value_or("")) == "localhost";
    if (((pub && !*pub) || names_loopback) &&
        std::find(allowed.begin(), allowed.end(), endpoint) == allowed.end()) {
      return {std::unexpected(HttpError{K::PrivateAddress, "不抓取内网地址"}), {}};
    }
  }
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return {std::unexpected(HttpError{K::Other, "curl 初始化失败"}), {}};
  }
  hop.easy = easy;
  curl_slist* headers = curl_slist_append(nullptr, kAccept);
  curl_slist* resolve = nullptr;
  if (o.network) {
    for (const auto& r : o.network->resolve) resolve = curl_slist_append(resolve, r.c_str());
  }
  const std::string href = clean.href();
  curl_easy_setopt(easy, CURLOPT_URL, href.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, budget.count())));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error);
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_multi_add_handle(multi, easy);

  bool stopped = false;
  int running = 1;
  CURLcode code = CURLE_OK;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (o.stop && o.stop->load()) {
      stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && o.on_answer) o.on_answer();

  HopResult result{std::unexpected(HttpError{K::Other, ""}), {}};
  if (stopped) {
    result.resp = std::unexpected(HttpError{K::Stopped, "服务正在退出"});
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && hop.body_done)) {
    result.resp = std::unexpected(classify(code, hop, status));
  } else {
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && location && *location) {
      result.redirect = location;
    } else {
      std::string header = header_text(easy);
      Resp resp;
      resp.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
      resp.content_type = media_type(header);
      if (status >= 200 && status <= 299) resp.text = decode_body(hop.body, charset_label(header));
      result.resp = std::move(resp);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return result;
}

}  // namespace

std::expected<Resp, HttpError> transfer(const std::string& url, const TransferOptions& o) {
  using K = HttpError::Kind;
  global_init();
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto target = tavo_core::url::parse(current);
    if (!target) return std::unexpected(HttpError{K::Other, "重定向的网址无法解析"});
    if (target->scheme != "http" && target->scheme != "https") {
      return std::unexpected(HttpError{
          K::Other, fmt::format("Protocol \"{}\" not supported or disabled in libcurl", target->scheme)});
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(HttpError{K::TimedOut, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
    HopResult hop = run_hop(*target, left, o);
    if (hop.redirect.empty()) return std::move(hop.resp);
    if (redirects == kMaxRedirects) {
      return std::unexpected(HttpError{K::Other, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)});
    }
    current = std::move(hop.redirect);
  }
}

}  // namespace tavo_connectors::bookmark::fetch
