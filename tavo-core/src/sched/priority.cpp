/*
 * Scores a file by age, location, size and recent activity around it. base adds the four terms and
 * clamps the sum to 0 through 9.99; l2 returns that unchanged and l1 adds 10, so an l1 score is
 * above any l2 score.
 */
#include "tavo_core/sched/priority.hpp"

#include <algorithm>
#include <cmath>

#include "tavo_platform/path.hpp"

namespace tavo_core::sched::priority {

namespace {

constexpr double kDay = 86'400.0;

// An empty path is no file at all and lies under no folder.
bool under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return !path.empty() && !folder.empty() && tavo_platform::path::starts_with(path, folder);
}

// A time later than `now` counts as zero days, which keeps the decay factors from exceeding 1.
double days_since(std::int64_t t, std::int64_t now) {
  return static_cast<double>(std::max<std::int64_t>(now - t, 0)) / kDay;
}

}  // namespace

Prioritizer Prioritizer::for_home(const std::filesystem::path& home) {
  Prioritizer p;
  p.focus = {home / "Documents", home / "Desktop", home / "Downloads"};
  return p;
}

double Prioritizer::base(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
                         std::int64_t now) const {
  // Halves every 30 days: 4 for a file changed now, 2 after 30 days, 1 after 60.
  const double recency = 4.0 * std::exp2(-days_since(modified_at, now) / 30.0);
  const bool focused = std::any_of(focus.begin(), focus.end(), [&](const auto& f) { return under(path, f); });
  // 2 up to 10,240 bytes, then halved for each tenfold growth: 102,400 bytes gives 1.
  const double smallness = 2.0 * std::exp2(-std::log10(std::max(static_cast<double>(size) / 10'240.0, 1.0)));
  double activity = 0.0;
  // The most recently active enclosing folder counts, not the sum over folders; its weight halves
  // every 7 days.
  for (const auto& [folder, t] : recent) {
    if (under(path, folder)) activity = std::max(activity, std::exp2(-days_since(t, now) / 7.0));
  }
  const double sum = recency + (focused ? 2.0 : 0.0) + smallness + 1.9 * activity;
  return std::clamp(sum, 0.0, 9.99);
}

double Prioritizer::l1(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
                       std::int64_t now) const {
  return base(path, modified_at, size, now) + 10.0;
}

double Prioritizer::l2(const std::filesystem::path& path, std::int64_t modified_at, std::uint64_t size,
                       std::int64_t now) const {
  return base(path, modified_at, size, now);
}

}  // namespace tavo_core::sched::priority
