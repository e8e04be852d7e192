// The extraction worker processes. Third-party parsers (PDF, ZIP, XML, MIME) are native code: a
// fault in one is a segfault or an abort, not a catchable failure, and a hung parser thread
// cannot be stopped. So they run in child processes with an address-space limit.
//
// Shape: a pool of long-lived workers, one per concurrent caller (so one per pipeline worker),
// each spawned with posix_spawn (never a bare fork of the multithreaded service) from a worker
// executable: in the service that is "sorvanta-extract" beside the running executable, in tests
// the test binary itself. The parent opens the file, routes it and checks its size, then sends
// the open descriptor (SCM_RIGHTS over a socketpair) with the route name and limits; the worker
// reads the file from offset 0 and answers with one framed result. A worker that dies (signal,
// exit) yields Crashed naming the signal and is replaced on the next call; at the time limit the
// worker is killed (SIGKILL) and reaped, giving TimedOut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract {

// One format's extractor as the worker runs it: the file's bytes and the limits.
using FormatExtractor = std::function<ExtractResult(std::string_view bytes, const ExtractLimits& limits)>;

// The worker's dispatch table, keyed by route name (route_name in route.hpp). Tests add entries
// of their own under names no real route uses.
using WorkerTable = std::map<std::string, FormatExtractor, std::less<>>;

// Every route the system has: the native formats and the text routes.
WorkerTable default_worker_table();

// The argument that makes an executable run as an extraction worker; the worker's executable is
// started as {executable, kWorkerArgument, address-space limit in bytes} with its socket on
// descriptor 3.
inline constexpr std::string_view kWorkerArgument = "--tavo-extract-worker";

// When argv asks for the worker (argv[1] == kWorkerArgument), serves requests until the parent
// closes the socket and returns the exit status; otherwise returns -1 and does nothing.
int worker_main(int argc, char** argv, const WorkerTable& table);

struct SandboxOptions {
  std::filesystem::path executable;
  // RLIMIT_AS of each worker; 0 leaves it unlimited. Not applied in AddressSanitizer builds
  // (the sanitizer reserves terabytes of address space up front).
  std::uint64_t address_space_limit = std::uint64_t{4} << 30;

  // "sorvanta-extract" in the folder of the running executable.
  static SandboxOptions beside_executable();
};

class ExtractSandbox {
 public:
  explicit ExtractSandbox(SandboxOptions options);
  // Closes every idle worker's socket (the worker exits on end of input) and reaps it.
  ~ExtractSandbox();
  ExtractSandbox(const ExtractSandbox&) = delete;
  ExtractSandbox& operator=(const ExtractSandbox&) = delete;

  // Runs the extractor `route` of the worker table on the open file `fd` (read from offset 0)
  // and waits at most limits.timeout. `path` is only for the log. Safe to call from several
  // threads; each call has a worker to itself.
  ExtractResult run(int fd, std::string_view route, const ExtractLimits& limits,
                    const std::filesystem::path& path);

  // Starts idle workers until `count` are waiting (the pipeline calls it with its worker count at
  // start-up, so the first files do not wait for a spawn). A failed spawn is returned and stops.
  std::expected<void, ExtractError> prestart(std::size_t count);

  // Workers started since construction (replacements included); for tests and diagnostics.
  std::uint64_t spawned() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_core::extract
