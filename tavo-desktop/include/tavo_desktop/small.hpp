// Facts about the machine and the application that the page asks for, and the onboarding marker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_desktop/error.hpp"

namespace tavo_desktop {

// Whole GiB, rounded to the nearest with halves up, from the text of /proc/meminfo ("MemTotal:
// N kB"); 0 when the line is missing or not a number.
std::uint64_t memory_gb_from_meminfo(std::string_view meminfo);
// The same from bytes: (bytes + 2^29) >> 30.
std::uint64_t memory_gb(std::uint64_t bytes);
// The machine's memory from /proc/meminfo; 0 when unknown.
std::uint64_t system_memory_gb();

// "onboarded" in the application's data folder, or {"internal", "找不到应用数据目录"}.
std::expected<std::filesystem::path, CmdError> onboarded_flag();
// Whether the marker exists (its metadata can be read).
std::expected<bool, CmdError> onboarding_status();
// Creates the folder and writes "1"; {"internal", the system's text} on failure.
std::expected<void, CmdError> finish_onboarding();

// The product site's base address set at build time (TAVO_FEEDBACK_BASE), none when the build
// has none. The page is base + ("zh/" when zh) + "feedback/?v=" + the version.
std::optional<std::string> feedback_base();
std::string feedback_url(std::string_view base, bool zh);

}  // namespace tavo_desktop
