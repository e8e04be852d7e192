/*
 * Tests the shared record without a server: how ready_watch() takes it from Reconciling to Ready,
 * and how rewrite_config() raises the flags for a restart. The watcher runs on its own thread
 * while the test plays the reconcilers, counting pending_reconciles down or requesting shutdown.
 * Joining the watcher before the final checks makes the state they read settled.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server_fixture.hpp"
#include "tavo_daemon/daemon.hpp"

namespace {

using namespace std::chrono_literals;
using tavo_daemon::State;

// `roots` only sets how many reconciles are pending at first; the path repeated for them is a
// filler. Null when the store cannot be opened.
std::unique_ptr<tavo_daemon::Shared> record(const tavo_test::TempDir& dir, std::uint64_t hold_ms,
                                            std::size_t roots) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.hold_reconcile_ms = hold_ms;
  c.roots.assign(roots, "/r");
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  return store ? std::make_unique<tavo_daemon::Shared>(std::move(c), std::move(*store)) : nullptr;
}

TEST(ReadyWatch, WaitsForEveryRootThenTheHold) {
  tavo_test::TempDir dir;
  auto shared = record(dir, 150, 2);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->pending_reconciles.load(), 2u);
  shared->set_state(State::Reconciling);
  std::thread watcher([&] { tavo_daemon::ready_watch(*shared); });
  shared->pending_reconciles.fetch_sub(1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shared->state.load(), State::Reconciling);
  // Taken before the last decrement, so the measured time cannot come out shorter than the hold
  // itself.
  const auto last = std::chrono::steady_clock::now();
  shared->pending_reconciles.fetch_sub(1);
  watcher.join();
  EXPECT_GE(std::chrono::steady_clock::now() - last, 150ms);
  EXPECT_EQ(shared->state.load(), State::Ready);
}

TEST(ReadyWatch, NeverOverShuttingDownAndTheHoldYieldsToShutdown) {
  tavo_test::TempDir dir;
  // With no roots to wait for, the watcher goes straight into a hold of 60 s, which the shutdown
  // must cut short.
  auto shared = record(dir, 60000, 0);
  ASSERT_TRUE(shared);
  shared->set_state(State::Reconciling);
  std::thread watcher([&] { tavo_daemon::ready_watch(*shared); });
  std::this_thread::sleep_for(100ms);
  const auto stop = std::chrono::steady_clock::now();
  // The state changes before the flag, so a watcher that sees the flag already finds ShuttingDown
  // and cannot overwrite it.
  shared->set_state(State::ShuttingDown);
  shared->shutdown.store(true);
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s) << "the hold is not slept out";
  EXPECT_EQ(shared->state.load(), State::ShuttingDown);

  EXPECT_FALSE(shared->become_ready()) << "compare-and-set from Reconciling only";
  EXPECT_EQ(shared->state.load(), State::ShuttingDown);
}

TEST(RewriteConfig, FlagsOnlyAfterASuccessfulWrite) {
  tavo_test::TempDir dir;
  auto shared = record(dir, 0, 0);
  ASSERT_TRUE(shared);
  auto failed = shared->rewrite_config(
      [] { return std::expected<void, tavo_daemon::Error>(std::unexpected(tavo_daemon::Error("x"))); });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(shared->restart.load());
  EXPECT_FALSE(shared->shutdown.load());
  // A default-constructed expected<void> is a success, so this write counts as done and both flags
  // go up.
  EXPECT_TRUE(shared->rewrite_config([] { return std::expected<void, tavo_daemon::Error>(); }));
  EXPECT_TRUE(shared->restart.load());
  EXPECT_TRUE(shared->shutdown.load());
}

}  // namespace
