/*
 * Builds the page addresses for the windows, computes where the quick window goes and recognises
 * the app's own addresses.
 */
#include "tavo_desktop/windows.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tavo_core/url.hpp"

namespace tavo_desktop::windows {

std::string recreated_main_url(const std::optional<std::string>& query) {
  std::string url = "index.html?restore=1";
  // Encoding keeps characters such as '&' in the query from starting another parameter.
  if (query) url += "&" + tavo_core::url::form_encode({{"q", *query}});
  return url;
}

std::optional<std::string> valid_section(const std::optional<std::string>& section) {
  static constexpr std::array<std::string_view, 5> kSections = {"model", "claude", "update", "general",
                                                                "privacy"};
  if (section && std::find(kSections.begin(), kSections.end(), *section) != kSections.end()) return section;
  return std::nullopt;
}

std::string settings_url(const std::optional<std::string>& section) {
  auto valid = valid_section(section);
  // An unknown section is dropped and the plain settings page opens. Accepted names come from the
  // fixed list, so they need no encoding.
  return valid ? "index.html?view=settings&section=" + *valid : "index.html?view=settings";
}

namespace {

Point place(double x, double y, double w, double h) {
  // Centred horizontally; in an area narrower than the window the offset is 0, so the left edge
  // stays inside.
  const double left = x + std::max((w - QUICK.width) * 0.5, 0.0);
  const double top = y + std::round(h * 0.2);  // std::round: halves away from zero
  return Point{static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top))};
}

}  // namespace

Point quick_position(const Area& d) {
  return place(d.x, d.y, d.width, d.height);
}

Point quick_position_physical(const Area& d, double s) {
  // The negated test also catches NaN, which would otherwise spread into the position. At scale 2,
  // a height of 2160 becomes 1080 and the window starts 216 below the top.
  if (!(s > 0)) s = 1;
  return place(d.x / s, d.y / s, d.width / s, d.height / s);
}

bool is_app_uri(std::string_view uri) {
  auto parsed = tavo_core::url::parse(uri);
  // Port, user name and password must all be absent; path and query are not looked at.
  return parsed && parsed->scheme == "app" && parsed->host && *parsed->host == "localhost" && !parsed->port &&
         parsed->username.empty() && parsed->password.empty();
}

}  // namespace tavo_desktop::windows
