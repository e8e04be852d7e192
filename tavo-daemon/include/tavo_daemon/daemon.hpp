// The life of the indexing service process: run() prepares everything in a fixed order, runs the
// service threads in one scope, polls for the end, stops in order and, when asked, replaces the
// process with a fresh copy of itself.
#pragma once

#include <atomic>
#include <expected>

#include "tavo_daemon/config.hpp"
#include "tavo_daemon/error.hpp"
#include "tavo_daemon/shared.hpp"

namespace tavo_daemon {

// Set by on_signal (SIGTERM, SIGINT), read by the main poll loop; never cleared.
extern std::atomic<bool> SIGNALLED;

// The handler of SIGTERM and SIGINT: one atomic store, nothing else.
extern "C" void on_signal(int signal);

// Installs on_signal for SIGTERM and SIGINT and ignores SIGPIPE. Call before any thread starts.
void install_signal_handlers();

// The whole service. Success: an orderly stop, or another instance holds the socket (status 0).
// An error: the start failed (status 1).
std::expected<void, Error> run(config::Config config);

// The main thread's poll, every 100 ms until Shared::shutdown: the signal flag becomes the
// shutdown flag, a finished model download becomes restart plus shutdown.
void poll_until_stop(Shared& shared);

// Moves the state from Reconciling to Ready once every root has finished its start-up comparison
// and the configured hold has passed (slept in short slices; the shutdown flag ends the wait and
// the state is left as it is).
void ready_watch(Shared& shared);

// Replaces the process image with the running executable (procfs self/exe; when that names a
// replaced file " (deleted)", the path without the suffix if it exists) and the same arguments.
// Every descriptor above 2 is closed by the exec. Returns only when that fails (logged).
void restart_self();

}  // namespace tavo_daemon
