// System signals for the scheduler: time since the last user input, power source, battery
// charge and processor load.
//
// On Linux the idle time is the X server's screensaver idle time (XScreenSaver extension) when a
// display can be reached. A machine without one (a server, a session without X) has no user at
// the keyboard, so it reports a long idle: long enough to pass any idle threshold, short enough
// that adding or scaling it never overflows a nanosecond duration. Power and battery come from
// the kernel's power-supply class in sysfs; load is the one-minute load average divided by the
// number of online processors.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavo_platform::idle {

struct SystemSignals {
  std::optional<float> battery;      // charge 0..1; none without a (measurable) battery
  std::chrono::nanoseconds idle{0};  // since the last user input event
  float load = 0.0f;                 // processor load 0..1
  bool on_ac_power = true;           // external power
  bool operator==(const SystemSignals&) const = default;
};

// The idle time reported when no display can be asked: one year.
inline constexpr std::chrono::nanoseconds kIdleWithoutDisplay = std::chrono::hours(24 * 365);

class IdleDetector {
 public:
  virtual ~IdleDetector() = default;
  // Never fails: whatever cannot be read takes the value of a machine on external power,
  // without battery, idle for kIdleWithoutDisplay (idle) or unloaded (load).
  virtual SystemSignals signals() const = 0;
};

// Power state read from a sysfs power-supply folder (normally /sys/class/power_supply), one
// subfolder per supply. Batteries of peripherals (scope "Device") and absent batteries are
// ignored. `on_ac_power` is true when any non-battery supply is online; otherwise false when a
// battery is discharging, or when a battery exists beside offline external supplies; true when
// there is nothing to go by. `battery` is the mean charge of the system batteries.
struct PowerState {
  std::optional<float> battery;
  bool on_ac_power = true;
};
PowerState read_power(const std::filesystem::path& power_supply_root);

// The first field of a /proc/loadavg file divided by `cores`, clamped to 0..1; 0 when the file
// cannot be read or parsed.
float read_load(const std::filesystem::path& loadavg, unsigned cores);

// Milliseconds of X screensaver idle time as a duration, capped at kIdleWithoutDisplay.
std::chrono::nanoseconds idle_from_millis(unsigned long long ms);

// The X server's idle time on `display` (an X display name such as ":0"); none when the display
// cannot be opened or lacks the screensaver extension. Calls are serialised, since Xlib is
// not made thread-safe here (XInitThreads belongs to whoever owns the process).
std::optional<std::chrono::nanoseconds> x11_idle(const std::string& display);

// The Linux detector: X11 idle time, sysfs power state, /proc load.
class LinuxIdleDetector final : public IdleDetector {
 public:
  struct Options {
    std::filesystem::path power_supply_root = "/sys/class/power_supply";
    std::filesystem::path loadavg = "/proc/loadavg";
    unsigned cores = 0;                  // 0: the online processors
    std::optional<std::string> display;  // none: $DISPLAY; empty: no display
  };

  LinuxIdleDetector() : LinuxIdleDetector(Options{}) {}
  explicit LinuxIdleDetector(Options options);
  SystemSignals signals() const override;

 private:
  Options options_;
};

}  // namespace tavo_platform::idle

namespace tavo_platform {

// The detector of this platform behind the common interface; holds no resources between calls.
std::unique_ptr<idle::IdleDetector> default_idle_detector();

}  // namespace tavo_platform
