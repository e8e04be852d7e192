/*
 * Takes one snapshot of idle time, battery charge, external power and load. signals() asks the X
 * display for the idle time, then read_power scans the power supply folder and read_load parses
 * the load average file. A source that cannot be read gives a default or an empty value instead of
 * an error. Nothing is cached, so each call reads everything again.
 */
#include "tavo_platform/idle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tavo_platform::idle {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, trailing white space removed; none when unreadable.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() &&
         (line.back() == '\n' || line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

std::optional<double> number(const fs::path& dir, const char* name) {
  auto text = attribute(dir, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  // The whole text must be a number: "85" passes, while "85%" or "unknown" gives none.
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return v;
}

// Charge of one battery as a fraction: capacity (percent), else energy, else charge counters.
std::optional<float> battery_fraction(const fs::path& dir) {
  std::optional<double> f;
  if (auto cap = number(dir, "capacity")) {
    f = *cap / 100.0;
  } else {
    // Now and full must come from the same pair, since energy and charge use different units. With
    // 30 now and 40 full the result is 0.75; a full value of 0 is passed over to avoid dividing by
    // it.
    for (auto [now, full] :
         {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
      auto n = number(dir, now), d = number(dir, full);
      if (n && d && *d > 0) {
        f = *n / *d;
        break;
      }
    }
  }
  if (!f) return std::nullopt;
  return static_cast<float>(std::clamp(*f, 0.0, 1.0));
}

}  // namespace

PowerState read_power(const fs::path& root) {
  std::vector<fs::path> supplies;
  std::error_code ec;
  // A missing root or a failed step ends the loop quietly, keeping the supplies found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  std::sort(supplies.begin(), supplies.end());

  bool external_online = false, external_offline = false, has_battery = false, discharging = false;
  double charge_sum = 0;
  int charges = 0;
  for (const fs::path& s : supplies) {
    const auto type = attribute(s, "type");
    if (!type) continue;
    if (*type != "Battery") {
      // Picks which flag to raise, so one adapter online and another offline set both. A supply
      // without a readable `online` sets neither.
      if (auto online = number(s, "online")) (*online > 0 ? external_online : external_offline) = true;
      continue;
    }
    if (attribute(s, "scope") == std::optional<std::string>("Device")) continue;  // mouse, headset
    // Only an explicit 0 skips the battery; a missing attribute counts as present.
    if (number(s, "present") == std::optional<double>(0)) continue;
    has_battery = true;
    if (attribute(s, "status") == std::optional<std::string>("Discharging")) discharging = true;
    if (auto f = battery_fraction(s)) {
      charge_sum += *f;
      ++charges;
    }
  }

  PowerState out;
  // Plain mean over the batteries with a readable charge, whatever their capacity: 0.8 and 0.4
  // give 0.6.
  if (charges > 0) out.battery = static_cast<float>(charge_sum / charges);
  // An online supply wins even over a discharging battery. With no evidence either way,
  // on_ac_power keeps its initial value.
  if (external_online) {
    out.on_ac_power = true;
  } else if (discharging || (has_battery && external_offline)) {
    out.on_ac_power = false;
  }
  return out;
}

float read_load(const fs::path& loadavg, unsigned cores) {
  std::ifstream in(loadavg);
  double one_minute = 0;
  // Written as a negated comparison so that NaN is rejected along with negative values.
  if (!in || !(in >> one_minute) || cores == 0 || !(one_minute >= 0)) return 0.0f;
  // A load of 2 on 8 cores gives 0.25; 12 on 8 is capped at 1.
  return static_cast<float>(std::clamp(one_minute / cores, 0.0, 1.0));
}

std::chrono::nanoseconds idle_from_millis(unsigned long long ms) {
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWithoutDisplay);
  // Capping comes before the conversion, because a huge count would overflow the signed nanosecond
  // value.
  if (ms >= static_cast<unsigned long long>(cap.count())) return kIdleWithoutDisplay;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

LinuxIdleDetector::LinuxIdleDetector(Options options) : options_(std::move(options)) {}

SystemSignals LinuxIdleDetector::signals() const {
  SystemSignals out;
  std::string display;
  // A display set in the options wins over DISPLAY, even when empty, and an empty one skips the X
  // query.
  if (options_.display) {
    display = *options_.display;
  } else if (const char* d = std::getenv("DISPLAY")) {
    display = d;
  }
  std::optional<std::chrono::nanoseconds> x_idle;
  if (!display.empty()) x_idle = x11_idle(display);
  out.idle = x_idle.value_or(kIdleWithoutDisplay);

  const PowerState power = read_power(options_.power_supply_root);
  out.battery = power.battery;
  out.on_ac_power = power.on_ac_power;

  unsigned cores = options_.cores;
  if (cores == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; one core then keeps read_load from answering 0 for a zero
    // count.
    cores = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  out.load = read_load(options_.loadavg, cores);
  return out;
}

}  // namespace tavo_platform::idle

namespace tavo_platform {

std::unique_ptr<idle::IdleDetector> default_idle_detector() {
  return std::make_unique<idle::LinuxIdleDetector>();
}

}  // namespace tavo_platform
