// The windows' fixed facts and the small computations behind them, free of the window toolkit
// so they can be checked on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo_desktop::windows {

struct Definition {
  std::string_view label;  // "main", "quick", "settings"
  int width, height;
  int min_width, min_height;  // 0: none
  bool resizable, decorated, visible_at_creation, always_on_top;
};

inline constexpr Definition MAIN{"main", 880, 580, 640, 420, true, true, true, false};
inline constexpr Definition QUICK{"quick", 680, 336, 0, 0, false, false, false, true};
inline constexpr Definition SETTINGS{"settings", 880, 580, 720, 480, true, true, true, false};

// The origin every page is served from, and the only one allowed to call commands.
inline constexpr std::string_view ORIGIN = "app://localhost";

// "index.html?restore=1", plus "&q=" and the query form-encoded when one is given.
std::string recreated_main_url(const std::optional<std::string>& query);
// "index.html?view=settings", plus "&section=" and the section when it is valid.
std::string settings_url(const std::optional<std::string>& section);
// The section when it is "model", "claude", "update", "general" or "privacy"; else none.
std::optional<std::string> valid_section(const std::optional<std::string>& section);

// A display's area in logical pixels (the window toolkit's own unit).
struct Area {
  int x, y, width, height;
};
struct Point {
  int x, y;
  friend bool operator==(const Point&, const Point&) = default;
};
// Where the quick window goes on `display`: centred across, its top at 20 % of the height
// (rounded, halves away from zero).
Point quick_position(const Area& display);
// The same from a display given in physical pixels with its scale factor.
Point quick_position_physical(const Area& physical, double scale);

// Whether `uri` is an address of the embedded pages ("app://localhost/…").
bool is_app_uri(std::string_view uri);

}  // namespace tavo_desktop::windows
