/*
 * Checks the signals used to judge whether the machine is idle: power source, battery level, load
 * and time since the last input. Power and load come from paths the caller passes in, so the tests
 * write small folders and files shaped like sysfs and /proc/loadavg. read_power, read_load and
 * x11_idle are tested directly, and LinuxIdleDetector, given the same paths and a display name,
 * gathers their results in signals(). The X server test starts its own Xvfb and is skipped where
 * none can be run.
 */
#include "tavo_platform/idle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tavo_test/temp_dir.hpp"

// Handed to posix_spawn so the X server inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;
namespace idle = tavo_platform::idle;
using tavo_test::TempDir;

namespace {

using Attrs = std::map<std::string, std::string>;

// Writes one file per attribute, ending in a newline as sysfs files do, so the reader has to cope
// with that newline.
void supply(const fs::path& root, const std::string& name, const Attrs& attrs) {
  fs::create_directories(root / name);
  for (const auto& [k, v] : attrs) std::ofstream(root / name / k) << v << "\n";
}

}  // namespace

// An online mains or USB supply means external power, even while a battery says it is discharging.
// With no supply online, the battery status decides, and a machine without a usable battery counts
// as being on external power.
TEST(Idle, PowerStateFromSysfs) {
  struct Case {
    const char* what;
    std::map<std::string, Attrs> supplies;
    std::optional<float> battery;
    bool on_ac;
  };
  // Levels are fractions averaged over the batteries: 100 percent and 1 of 2 give (1.0 + 0.5) / 2
  // = 0.75. Without a capacity file the energy or charge counters are divided, 25 / 100 = 0.25,
  // and a capacity of 150 is capped at 1.0. A battery with device scope or with present set to 0
  // is left out of both results.
  const Case cases[] = {
      {"no supplies at all", {}, std::nullopt, true},
      {"desktop with mains", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, std::nullopt, true},
      {"laptop on mains",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Not charging"}}}},
       0.8f,
       true},
      {"laptop on battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "35"}, {"status", "Discharging"}}}},
       0.35f,
       false},
      {"offline mains, battery status unknown",
       {{"ADP1", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"energy_now", "25"}, {"energy_full", "100"}, {"status", "Unknown"}}}},
       0.25f,
       false},
      {"two batteries averaged, charging counters",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}},
        {"BAT1", {{"type", "Battery"}, {"charge_now", "1"}, {"charge_full", "2"}, {"status", "Charging"}}}},
       0.75f,
       true},
      {"peripheral and absent batteries ignored",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"hidpp_battery_0",
         {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}}},
        {"BAT1", {{"type", "Battery"}, {"present", "0"}, {"status", "Discharging"}}}},
       std::nullopt,
       true},
      {"USB-C supply online",
       {{"ucsi", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "150"}, {"status", "Discharging"}}}},
       1.0f,
       true},
      {"unreadable numbers", {{"BAT0", {{"type", "Battery"}, {"capacity", "n/a"}}}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, since supplies left from the previous one would be read as
    // well.
    TempDir t;
    for (const auto& [name, attrs] : c.supplies) supply(t.path(), name, attrs);
    idle::PowerState p = idle::read_power(t.path());
    EXPECT_EQ(p.on_ac_power, c.on_ac) << c.what;
    // Has to stop the test on a mismatch, because the comparison below dereferences the level.
    ASSERT_EQ(p.battery.has_value(), c.battery.has_value()) << c.what;
    if (c.battery) {
      EXPECT_FLOAT_EQ(*p.battery, *c.battery) << c.what;
    }
  }
  EXPECT_TRUE(idle::read_power("/nonexistent/power_supply").on_ac_power);
}

// The first number is divided by the core count and kept between 0 and 1: 2.00 / 8 = 0.25, while
// 16.5 / 8 is above 2 and gives 1.0. Negative, unreadable or missing input counts as no load.
TEST(Idle, LoadIsOneMinuteAverageOverCores) {
  TempDir t;
  const std::pair<const char*, float> cases[] = {
      {"2.00 1.50 1.00 3/400 1234", 0.25f},
      {"16.5 1 1 1/1 1", 1.0f},
      {"0.00 0 0 1/1 1", 0.0f},
      {"garbage", 0.0f},
      {"", 0.0f},
      {"-1 0 0", 0.0f},
  };
  for (auto [text, want] : cases) {
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is on file before it is read.
    std::ofstream(t / "loadavg") << text;
    EXPECT_FLOAT_EQ(idle::read_load(t / "loadavg", 8), want) << text;
  }
  EXPECT_FLOAT_EQ(idle::read_load(t / "missing", 8), 0.0f);
  EXPECT_FLOAT_EQ(idle::read_load(t / "loadavg", 0), 0.0f);
}

TEST(Idle, WithoutDisplayTheMachineCountsAsLongIdle) {
  TempDir t;
  supply(t.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
  supply(t.path(), "BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}});
  std::ofstream(t / "loadavg") << "1.0 1.0 1.0 1/1 1";
  // An empty display name means none; a display that cannot be opened falls back the same way.
  for (std::string display : {"", ":4093"}) {
    // With 4 cores, the load average of 1.0 written above gives the 0.25 expected below. Power and
    // load must still be reported when the idle time falls back.
    idle::LinuxIdleDetector det({t.path(), t / "loadavg", 4, display});
    idle::SystemSignals s = det.signals();
    EXPECT_EQ(s.idle, idle::kIdleWithoutDisplay) << display;
    EXPECT_EQ(s.battery, std::optional<float>(0.5f));
    EXPECT_FALSE(s.on_ac_power);
    EXPECT_FLOAT_EQ(s.load, 0.25f);
  }
  EXPECT_EQ(idle::idle_from_millis(1500), std::chrono::milliseconds(1500));
  // The largest unsigned value does not fit the signed count of milliseconds, so it must turn into
  // the fixed long idle time and not a negative one.
  EXPECT_EQ(idle::idle_from_millis(~0ull), idle::kIdleWithoutDisplay);

  ::unsetenv("DISPLAY");
  // DISPLAY is removed first so that a desktop session on the test machine cannot supply a real
  // idle time.
  auto def = tavo_platform::default_idle_detector();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->signals().idle, idle::kIdleWithoutDisplay);
}

namespace {

// An X server of our own on a free display number, started for one test and stopped after it.
class Xvfb {
 public:
  // Any failure leaves the object not running instead of throwing; a test must ask running()
  // before using the display.
  Xvfb() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    // Starts at a number that depends on the process id, which makes test processes running side
    // by side less likely to pick the same one: id 1234 starts at 90 + 234 = 324.
    for (int n = 90 + ::getpid() % 500; n < 1000 && display_.empty(); ++n) {
      // Either a socket or a lock file marks the number as taken.
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + std::to_string(n);
      socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
    }
    if (display_.empty()) return;
    // -noreset: without it the server resets, and with it the idle time, whenever its last
    // client disconnects, which the detector does after every query.
    std::string prog = "/usr/bin/Xvfb", d = display_, nl = "-nolisten", tcp = "tcp", nr = "-noreset";
    char* argv[] = {prog.data(), d.data(), nl.data(), tcp.data(), nr.data(), nullptr};
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The id is not reliable after a failed spawn; 0 keeps the destructor from signalling some
    // other process.
    if (::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&fa);
    // The socket's appearance is the sign that the server is up. The wait is bounded at 500 rounds
    // of 10 ms, about five seconds.
    for (int i = 0; pid_ > 0 && i < 500 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Xvfb() {
    // The guard matters because kill with id 0 would signal this test's own process group. The
    // wait afterwards reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // False as well when the server was spawned but its socket never appeared; the destructor still
  // stops it then.
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_, socket_;
};

}  // namespace

TEST(Idle, ReadsTheXServerIdleTime) {
  Xvfb x;
  if (!x.running()) GTEST_SKIP() << "no Xvfb on this machine";
  auto first = idle::x11_idle(x.display());
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The power and load paths do not exist, so the display is the one real input.
  idle::LinuxIdleDetector det({"/nonexistent", "/nonexistent", 1, x.display()});
  const idle::SystemSignals s = det.signals();
  // The sleep was 300 ms; asking for 250 leaves room for timer differences between the two
  // readings.
  EXPECT_GE(s.idle - *first, std::chrono::milliseconds(250));  // no input meanwhile: idle grows
  // A server started moments ago cannot have been idle this long, so a larger value would not be
  // its real idle time.
  EXPECT_LT(s.idle, std::chrono::minutes(10));
}
