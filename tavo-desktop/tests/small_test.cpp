// Small pure pieces: memory size, window places and addresses.
#include "tavo_desktop/small.hpp"

#include <gtest/gtest.h>

#include "tavo_desktop/app.hpp"
#include "tavo_desktop/windows.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;

// These tests pin the arithmetic and text rules of small helpers by exact values at their edges:
// rounding memory to GiB, placing the quick window on a display, building and checking page
// addresses, and choosing the folder for a log path. The helpers are called directly, with no
// window or service running.
TEST(Memory, RoundsToTheNearestGibHalvesUp) {
  EXPECT_EQ(memory_gb(17179869184ull), 16u);
  EXPECT_EQ(memory_gb(8589934591ull), 8u);
  EXPECT_EQ(memory_gb(536870912ull), 1u);
  EXPECT_EQ(memory_gb(536870911ull), 0u);
  // Adding half a GiB before dividing would wrap around in 64 bits and give 0; the right result is
  // 2^34.
  EXPECT_EQ(memory_gb(UINT64_MAX), 1ull << 34);
  // 16777216 kB times 1024 is 2^34 bytes, or 16 GiB. The line is found although it is not the
  // first.
  EXPECT_EQ(memory_gb_from_meminfo("MemFree: 1 kB\nMemTotal:       16777216 kB\n"), 16u);
  EXPECT_EQ(memory_gb_from_meminfo("MemTotal: 8388607 kB\n"), 8u);
  // A malformed number, a unit other than kB or a missing line gives 0.
  EXPECT_EQ(memory_gb_from_meminfo("MemTotal: 16777216x kB\n"), 0u);
  EXPECT_EQ(memory_gb_from_meminfo("MemTotal: 16777216 MB\n"), 0u);
  EXPECT_EQ(memory_gb_from_meminfo(""), 0u);
}

TEST(Windows, QuickWindowPlaceOnEachDisplay) {
  struct Case {
    windows::Area physical;
    double scale;
    windows::Point want;
  };
  // The results are in logical units and fit a width of 680: 2880 / 2.0 = 1440, x = (1440 - 680) /
  // 2 = 380, and y = 900 / 5 = 180. A 600-wide display would give -40 and is held at its left
  // edge, while 200.4 and 200.6 round to 200 and 201.
  for (const Case& c :
       {Case{{0, 0, 2880, 1800}, 2.0, {380, 180}}, Case{{-1280, 0, 1280, 800}, 1.0, {-980, 160}},
        Case{{0, 0, 600, 800}, 1.0, {0, 160}}, Case{{1440, 0, 1920, 1080}, 1.0, {2060, 216}},
        Case{{0, 0, 1280, 1002}, 1.0, {300, 200}}, Case{{0, 0, 1280, 1003}, 1.0, {300, 201}}}) {
    EXPECT_EQ(windows::quick_position_physical(c.physical, c.scale), c.want)
        << c.physical.x << "," << c.physical.width << "@" << c.scale;
  }
  EXPECT_EQ(windows::quick_position({0, 0, 1440, 900}), (windows::Point{380, 180}));
}

TEST(Windows, PageAddresses) {
  EXPECT_EQ(windows::recreated_main_url(std::nullopt), "index.html?restore=1");
  EXPECT_EQ(windows::recreated_main_url(std::string("a b")), "index.html?restore=1&q=a+b");
  // Form encoding escapes each UTF-8 byte of the character, and "&" and "=" too, so the query
  // cannot add parameters; "*" stays.
  EXPECT_EQ(windows::recreated_main_url(std::string("文&=*")), "index.html?restore=1&q=%E6%96%87%26%3D*");
  EXPECT_EQ(windows::settings_url(std::string("privacy")), "index.html?view=settings&section=privacy");
  // Section names are case-sensitive, and an unknown one is dropped.
  EXPECT_EQ(windows::settings_url(std::string("Privacy")), "index.html?view=settings");
  EXPECT_EQ(windows::settings_url(std::nullopt), "index.html?view=settings");
  EXPECT_TRUE(windows::is_app_uri("app://localhost/index.html?view=quick"));
  for (const char* bad : {"app://evil/index.html", "https://localhost/", "app://localhost:8/x",
                          "file:///index.html", "app://user@localhost/"})
    EXPECT_FALSE(windows::is_app_uri(bad)) << bad;
}

TEST(App, LogTargetAndFolders) {
  tavo_test::TempDir dir;
  EXPECT_EQ(log_target(dir.path()), dir.path());
  EXPECT_EQ(log_target(dir.path() / "zirividud.log"), dir.path());
  // A bare name has no parent folder, so it is returned unchanged.
  EXPECT_EQ(log_target("nothing-here"), "nothing-here");
}
