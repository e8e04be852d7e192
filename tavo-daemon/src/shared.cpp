/*
 * Implements the state that the daemon's threads share and the transitions on it. The constructor
 * derives the exclusion rules and the number of unfinished first passes from the configuration.
 * Stopping only raises flags, so a request returns before any thread has ended.
 */
#include "tavo_daemon/shared.hpp"

#include "tavo_daemon/server.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

std::string_view state_text(State state) {
  switch (state) {
    case State::Starting:
      return "Starting";
    case State::Reconciling:
      return "Reconciling";
    case State::Ready:
      return "Ready";
    case State::ShuttingDown:
      return "ShuttingDown";
  }
  return "?";
}

namespace {

// The home folder, canonical when possible; the empty path without one.
std::filesystem::path home_folder() {
  auto home = config::home_dir();
  if (!home) return {};
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*home, ec);
  return ec ? *home : canonical;
}

tavo_platform::rules::ExcludeRules rules_for(const config::Config& c) {
  return tavo_platform::rules::allow_cloud_roots(tavo_platform::rules::platform_default(home_folder()),
                                                 c.roots);
}

}  // namespace

// The rules are built from the member, because the parameter has already been moved from; this
// needs config declared before rules.
Shared::Shared(config::Config c, tavo_core::store::sqlite::SqliteStore s)
    : config(std::move(c)),
      store(std::move(s)),
      rules(rules_for(config)),
      handler(server::unavailable_handler()) {
  pending_reconciles.store(config.roots.size());
}

void Shared::set_state(State s) {
  state.store(s);
  tavo_platform::log::info("tavo_daemon", "daemon 状态", {{"state", std::string(state_text(s))}});
}

bool Shared::become_ready() {
  State expected = State::Reconciling;
  // Only Reconciling may become Ready, so a ShuttingDown set meanwhile is not overwritten.
  if (!state.compare_exchange_strong(expected, State::Ready)) return false;
  tavo_platform::log::info("tavo_daemon", "daemon 状态", {{"state", "Ready"}});
  return true;
}

void Shared::request_stop(bool restart_after) {
  // Stored before shutdown, so a thread that sees shutdown also sees restart. A later plain stop
  // does not clear it.
  if (restart_after) restart.store(true);
  shutdown.store(true);
}

std::expected<void, Error> Shared::rewrite_config(const std::function<std::expected<void, Error>()>& write) {
  std::lock_guard lock(config_write);
  // A failed write leaves the daemon running on its old configuration.
  if (auto written = write(); !written) return written;
  request_stop(true);
  return {};
}

}  // namespace tavo_daemon
