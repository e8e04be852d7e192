// The page fetcher: downloads the page behind a bookmark, politely, and decides whether the link
// is dead. Every URL ends in exactly one outcome: a page, a dead link, or a page skipped this time.
//
// Politeness: requests to one origin start at least `interval` apart and at least `interval`
// after the previous one ended (slots are reserved under a lock, waits happen outside it); each
// origin's robots.txt is read once per fetcher and obeyed; bodies are read only for 2xx answers
// and only up to the byte cap (the cap ends the transfer, which counts as success).
//
// Safety: only public addresses are fetched. Every address a connection is opened to (the page,
// each redirect, robots.txt) is checked before connecting; loopback, private, link-local,
// shared (CGNAT), multicast, unspecified and reserved addresses, and IPv6 forms embedding such an
// IPv4 address, are refused ("不抓取内网地址"). Behind a proxy the socket goes to the proxy, so
// the literal address of each target is checked instead. Redirects (at most 5) are followed by
// the fetcher itself, to http and https only. User name and password in a bookmark's address
// are never sent; logs show addresses without them, the query and the fragment.
//
// Offline machines: a failure the machine's own network explains (name resolution, network
// unreachable, a connection that timed out) is a dead link only when some origin answered HTTP
// within the last 10 minutes; otherwise the page is skipped ("网络不可用") and an origin's
// robots.txt failing that way is not remembered.
//
// Stopping: with a stop flag, a pacing wait or transfer under way ends within about 100 ms after
// the flag is set, as Skipped "服务正在退出".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo_connectors/bookmark/robots.hpp"

namespace tavo_connectors::bookmark::fetch {

struct FetchConfig {
  std::chrono::milliseconds interval{2000};  // between requests to one origin
  std::chrono::milliseconds timeout{15000};  // one HTTP call, redirects and body included
  std::uint64_t max_body = 2097152;          // body bytes read from one page
  bool enabled = false;                      // read by the content provider, not the fetcher
};

struct Page {
  std::string content_type;  // "text/html" or "text/plain"
  std::string text;          // the decoded body
  friend bool operator==(const Page&, const Page&) = default;
};
struct Dead {
  std::string message;                  // "HTTP 404", or the transport failure's text
  std::optional<std::uint16_t> status;  // 404 or 410 when the server said so
  friend bool operator==(const Dead&, const Dead&) = default;
};
struct Skipped {
  std::string reason;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
using FetchOutcome = std::variant<Page, Dead, Skipped>;

// One paced request's answer.
struct Resp {
  std::uint16_t status = 0;
  std::string content_type;  // media type, lower case, no parameters; empty when absent or not ASCII
  std::string text;          // decoded body; empty unless 2xx
};

// Why a request failed, as far as the outcome depends on it.
struct HttpError {
  enum class Kind {
    TimedOut,        // the client's time-out or a read that timed out: skipped
    NetworkDown,     // name resolution, unreachable network, connect time-out
    PrivateAddress,  // refused before connecting
    Stopped,         // the stop flag was set
    Other,           // refused connection, TLS, too many redirects, protocol errors, ...
  };
  Kind kind = Kind::Other;
  std::string text;
};

struct Unreachable {
  std::string text;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
// An origin's remembered robots.txt result.
using RobotsState = std::variant<Robots, Unreachable>;

// The outcome of a failed request: Skipped for time-outs, refused addresses and stops; for
// failures of the machine's network Dead when `network_up` else Skipped "网络不可用"; Dead
// (no status) for everything else.
FetchOutcome transport_outcome(const HttpError& error, bool network_up);
Skipped skipped(std::string_view reason);

// Test hooks, never settings: endpoints ("127.0.0.1:8080", "[::1]:99") that may be connected
// although not public, and CURLOPT_RESOLVE entries ("name:port:address").
struct Network {
  std::vector<std::string> allowed_endpoints;
  std::vector<std::string> resolve;
};

class Fetcher {
 public:
  explicit Fetcher(FetchConfig config, std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                   Network network = {});
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Parses the URL, obeys robots.txt, requests the page paced by its origin and classifies the
  // answer. Never fails; safe to call from several threads at once.
  FetchOutcome fetch(std::string_view url) const;

  // One paced GET of `url` (redirects followed), reading at most `cap` body bytes of a 2xx answer.
  std::expected<Resp, HttpError> get(std::string_view pacing_key, std::string_view url,
                                     std::uint64_t cap) const;
  // The origin's robots state, fetched on first use and remembered; Skipped when it could not be
  // decided now (stopping, offline, a private address).
  std::expected<RobotsState, Skipped> robots_for(const std::string& origin) const;

  const FetchConfig& config() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tavo_connectors::bookmark::fetch
