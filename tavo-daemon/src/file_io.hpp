// Small file helpers of the service's own files (configuration, log): nothing here follows a
// final symbolic link or blocks on a FIFO, and every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavo_daemon {

// The whole file when it is a regular file of at most `max_bytes` (EFBIG beyond, EINVAL for
// anything but a regular file: a FIFO, a device, a folder).
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

// Opens `path` for appending, creating it with `mode` when missing; never through a final link.
std::expected<int, std::error_code> open_append(const std::filesystem::path& path, mode_t mode);

// Creates the folder and its missing parents, each one this call creates with 0700.
std::error_code create_private_dirs(const std::filesystem::path& folder);

std::error_code last_error();

}  // namespace tavo_daemon
