/*
 * Gathers small helpers for the memory size, the onboarding flag and the feedback address.
 * system_memory_gb reads /proc/meminfo, and the parser passes the total to memory_gb for rounding;
 * 0 stands for a size that couldn't be found. The onboarding pair shares one flag file, which
 * finish_onboarding creates and onboarding_status looks for.
 */
#include "tavo_desktop/small.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tavo_daemon/config.hpp"
#include "tavo_desktop/app.hpp"

namespace tavo_desktop {

namespace fs = std::filesystem;

// Rounds to the nearest GiB, halves up, by adding half a GiB to the remainder alone. 16777216000
// bytes give 15 whole GiB and a remainder of 671088640, which is over half, so the result is 16.
std::uint64_t memory_gb(std::uint64_t bytes) {
  // Computed without overflow for sizes near 2^64.
  return (bytes >> 30) + (((bytes & ((std::uint64_t{1} << 30) - 1)) + (std::uint64_t{1} << 29)) >> 30);
}

std::uint64_t memory_gb_from_meminfo(std::string_view meminfo) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    // May step one past the end after a last line without a newline; the loop condition then
    // stops.
    at = end + 1;
    if (!line.starts_with("MemTotal:")) continue;
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::size_t digits = line.find_first_not_of("0123456789");
    std::string_view number = line.substr(0, digits);
    std::string_view unit = digits == std::string_view::npos ? std::string_view{} : line.substr(digits);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
    // The first MemTotal line decides: another unit, or none, gives 0 and later lines aren't
    // searched.
    if (unit != "kB") return 0;
    // The bound is the largest kB count whose product with 1024 still fits in 64 bits.
    auto kb = tavo_daemon::config::parse_number(number, UINT64_MAX / 1024);
    return kb ? memory_gb(*kb * 1024) : 0;
  }
  return 0;
}

std::uint64_t system_memory_gb() {
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return memory_gb_from_meminfo(text.str());
}

std::expected<fs::path, CmdError> onboarded_flag() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(CmdError::internal("找不到应用数据目录"));
  return *dir / "onboarded";
}

std::expected<bool, CmdError> onboarding_status() {
  auto flag = onboarded_flag();
  if (!flag) return std::unexpected(flag.error());
  std::error_code ec;
  (void)fs::status(*flag, ec);
  // A missing file sets ec as well, so every failure to reach the flag reads as not onboarded.
  return !ec;
}

std::expected<void, CmdError> finish_onboarding() {
  auto flag = onboarded_flag();
  if (!flag) return std::unexpected(flag.error());
  std::error_code ec;
  fs::create_directories(flag->parent_path(), ec);
  if (ec)
    return std::unexpected(CmdError::internal(fmt::format("{} (os error {})", ec.message(), ec.value())));
  // Only the file's existence matters to onboarding_status, so writing it again changes nothing.
  std::ofstream out(*flag, std::ios::binary | std::ios::trunc);
  if (!out || !(out << "1") || !(out.flush())) {
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(CmdError::internal(fmt::format("{} (os error {})", std::strerror(err), err)));
  }
  return {};
}

std::optional<std::string> feedback_base() {
#ifdef TAVO_FEEDBACK_BASE
  return std::string(TAVO_FEEDBACK_BASE);
#else
  return std::nullopt;
#endif
}

std::string feedback_url(std::string_view base, bool zh) {
  // The base must end with a slash, since the path is appended directly.
  return fmt::format("{}{}feedback/?v={}", base, zh ? "zh/" : "", APP_VERSION);
}

}  // namespace tavo_desktop
