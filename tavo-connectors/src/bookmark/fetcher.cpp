// The page fetcher: pacing per origin, the robots cache, classification of answers.
#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "bookmark/log.hpp"
#include "bookmark/transfer.hpp"
#include "tavo_connectors/bookmark/address.hpp"
#include "tavo_connectors/bookmark/fetch.hpp"
#include "tavo_core/url.hpp"

namespace tavo_connectors::bookmark::fetch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRobotsCap = 524288;
constexpr auto kNetworkMemory = std::chrono::minutes(10);

// Shared by all callers for one origin. An empty state means that no lasting verdict exists yet,
// so the next caller asks again.
struct RobotsCell {
  std::mutex fill;  // held while the cell is filled, so one filling runs per origin
  std::optional<RobotsState> state;
};

}  // namespace

struct Fetcher::State {
  FetchConfig config;
  std::shared_ptr<const std::atomic<bool>> stop;
  Network network;

  std::mutex slots_mu;
  // Earliest time at which the next request for a pacing key may start; guarded by slots_mu.
  std::unordered_map<std::string, Clock::time_point> next_slot;

  std::mutex robots_mu;
  // Guarded by robots_mu, which covers only the lookup. The content of a cell is guarded by its
  // own mutex, so a slow robots.txt does not hold up other origins.
  std::unordered_map<std::string, std::shared_ptr<RobotsCell>> robots;

  // When some server last answered with an HTTP status (steady clock ticks; 0 = never).
  std::atomic<Clock::rep> last_answer{0};

  bool stopping() const { return stop && stop->load(); }
  bool network_up() const {
    Clock::rep t = last_answer.load();
    // Zero has to be excluded first, because the clock's epoch could itself lie within the last
    // ten minutes.
    return t != 0 && Clock::now() - Clock::time_point(Clock::duration(t)) <= kNetworkMemory;
  }
  // Sleeps until `until`, in slices, so a stop is noticed within 50 ms. False when stopped.
  bool wait_until(Clock::time_point until) const {
    while (Clock::now() < until) {
      if (stopping()) return false;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    // Checked once more, since a stop may arrive during the last slice or when there was nothing
    // to wait for.
    return !stopping();
  }
};

Skipped skipped(std::string_view reason) {
  return Skipped{std::string(reason)};
}

// Separates failures that speak against the link from those that do not. Timeouts, refused
// addresses and a stop are skipped and never make a link dead.
FetchOutcome transport_outcome(const HttpError& error, bool network_up) {
  using K = HttpError::Kind;
  switch (error.kind) {
    case K::TimedOut:
    case K::PrivateAddress:
    case K::Stopped:
      return skipped(error.text);
    case K::NetworkDown:
      // A network failure counts against the link only if some server answered within
      // kNetworkMemory; otherwise the local connection may be what is down.
      if (!network_up) return skipped("网络不可用");
      return Dead{error.text, std::nullopt};
    case K::Other:
      return Dead{error.text, std::nullopt};
  }
  return Dead{error.text, std::nullopt};
}

Fetcher::Fetcher(FetchConfig config, std::shared_ptr<const std::atomic<bool>> stop, Network network)
    : s_(std::make_unique<State>()) {
  s_->config = config;
  s_->stop = std::move(stop);
  s_->network = std::move(network);
}

Fetcher::~Fetcher() = default;

const FetchConfig& Fetcher::config() const {
  return s_->config;
}

std::expected<Resp, HttpError> Fetcher::get(std::string_view pacing_key, std::string_view url,
                                            std::uint64_t cap) const {
  const std::string key(pacing_key);
  const auto interval = std::chrono::duration_cast<Clock::duration>(s_->config.interval);
  Clock::time_point slot;
  {
    std::lock_guard lock(s_->slots_mu);
    auto now = Clock::now();
    auto it = s_->next_slot.find(key);
    slot = it == s_->next_slot.end() ? now : std::max(now, it->second);
    // Reserves the slot under the lock and sleeps after releasing it. With an interval of 2 s, two
    // callers at time 0 get the slots 0 and 2, and the entry moves on to 4.
    s_->next_slot[key] = slot + interval;
  }
  if (!s_->wait_until(slot)) return std::unexpected(HttpError{HttpError::Kind::Stopped, "服务正在退出"});

  TransferOptions options;
  options.timeout = s_->config.timeout;
  options.cap = cap;
  options.network = &s_->network;
  options.stop = s_->stop.get();
  options.on_answer = [this] { s_->last_answer.store(Clock::now().time_since_epoch().count()); };
  auto result = transfer(std::string(url), options);
  log::debug("抓取", {{"uri", address_for_log(url)},
                      {"result", result ? fmt::format("HTTP {}", result->status) : result.error().text}});
  {
    std::lock_guard lock(s_->slots_mu);
    auto after = Clock::now() + interval;
    auto& entry = s_->next_slot[key];
    // Also keeps the interval after the end of a slow request: if it finishes at 3 s, the entry
    // becomes max(4, 5) = 5. The max keeps later reservations from being pulled back.
    entry = std::max(entry, after);
  }
  return result;
}

std::expected<RobotsState, Skipped> Fetcher::robots_for(const std::string& origin) const {
  std::shared_ptr<RobotsCell> cell;
  {
    std::lock_guard lock(s_->robots_mu);
    auto& slot = s_->robots[origin];
    if (!slot) slot = std::make_shared<RobotsCell>();
    cell = slot;
  }
  // Held during the download, so other callers for this origin wait here and then find the state
  // filled.
  std::lock_guard fill(cell->fill);
  if (cell->state) return *cell->state;
  // Uses the origin as pacing key, the same as fetch does, so the page request that follows waits
  // its turn after robots.txt.
  auto resp = get(origin, origin + "/robots.txt", kRobotsCap);
  if (resp) {
    if (resp->status >= 200 && resp->status <= 299) {
      cell->state = Robots::parse(resp->text, "sorvanta");
    } else if (resp->status >= 500) {
      cell->state = Robots::disallow_all();
    } else {
      cell->state = Robots();
    }
    return *cell->state;
  }
  using K = HttpError::Kind;
  const HttpError& e = resp.error();
  switch (e.kind) {
    case K::TimedOut:
      cell->state = Robots::disallow_all();
      return *cell->state;
    case K::Other:
      cell->state = Unreachable{e.text};
      return *cell->state;
    case K::NetworkDown:
      if (s_->network_up()) {
        cell->state = Unreachable{e.text};
        return *cell->state;
      }
      // Not stored in the cell: like a refused address or a stop, this gives no lasting verdict
      // about the origin, so a later fetch tries again.
      return std::unexpected(skipped("网络不可用"));
    case K::PrivateAddress:
    case K::Stopped:
      return std::unexpected(skipped(e.text));
  }
  return std::unexpected(skipped(e.text));
}

FetchOutcome Fetcher::fetch(std::string_view url) const {
  auto u = tavo_core::url::parse(url);
  if (!u) return skipped("网址无法解析");
  if ((u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty()) {
    return skipped("只抓取 http / https");
  }
  if (s_->stopping()) return skipped("服务正在退出");
  const std::string origin = u->origin();
  auto robots = robots_for(origin);
  if (!robots) return robots.error();
  // Must come before the std::get below, which throws when the state holds Unreachable.
  if (const auto* unreachable = std::get_if<Unreachable>(&*robots))
    return Dead{unreachable->text, std::nullopt};
  // Robots rules are matched against path and query, so an empty path becomes "/" and "?q=1" is
  // tested as "/?q=1".
  std::string target = u->path.empty() ? "/" : u->path;
  if (u->query) target += "?" + *u->query;
  if (!std::get<Robots>(*robots).allowed(target)) return skipped("robots.txt 禁止抓取");

  tavo_core::url::Url request = *u;
  // A fragment is meant for the client and is not part of an HTTP request.
  request.fragment.reset();
  auto resp = get(origin, request.href(), s_->config.max_body);
  if (!resp) return transport_outcome(resp.error(), s_->network_up());
  std::uint16_t status = resp->status;
  if (status >= 200 && status <= 299) {
    if (resp->content_type == "text/html" || resp->content_type == "application/xhtml+xml") {
      // XHTML is reported as text/html too, so that BookmarkContent sends it through the HTML
      // conversion.
      return Page{"text/html", std::move(resp->text)};
    }
    if (resp->content_type == "text/plain") return Page{"text/plain", std::move(resp->text)};
    return skipped(fmt::format("不抓取 {} 类型", resp->content_type));
  }
  // Only these two statuses make a link dead; others, such as 403 or 503, are skipped and leave no
  // verdict.
  if (status == 404 || status == 410) return Dead{fmt::format("HTTP {}", status), status};
  return skipped(fmt::format("HTTP {}", status));
}

}  // namespace tavo_connectors::bookmark::fetch
