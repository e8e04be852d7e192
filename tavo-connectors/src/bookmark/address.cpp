/*
 * Turns stored addresses and item extras into forms for showing, grouping and logging. The address
 * functions share one path: parse, change the parsed parts, serialise again, each with its own
 * fallback for text that is no URL. Nothing is kept between calls, so order does not matter.
 */
#include "tavo_connectors/bookmark/address.hpp"

#include "bookmark/white_space.hpp"
#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark {

std::string host_of(std::string_view address) {
  auto u = tavo_core::url::parse(address);
  return u && u->host ? *u->host : std::string();
}

std::string normalize_url(std::string_view address) {
  std::string_view trimmed = trim_white_space(address);
  auto u = tavo_core::url::parse(trimmed);
  if (!u) return std::string(trimmed);
  u->fragment.reset();
  if (u->query) {
    auto pairs = tavo_core::url::form_decode(*u->query);
    std::erase_if(
        pairs, [](const auto& p) { return tavo_platform::utf8::ascii_lower(p.first).starts_with("utm_"); });
    // Resetting, rather than storing an empty string, also drops the '?', so "/p?utm_id=1" groups
    // with "/p".
    if (pairs.empty()) {
      u->query.reset();
    } else {
      u->query = tavo_core::url::form_encode(pairs);
    }
  }
  if (!u->opaque_path && u->path.size() > 1 && u->path.back() == '/') {
    // For "/docs//" the last other character is at 4, so 5 bytes stay: "/docs". With only slashes,
    // npos + 1 wraps to 0.
    std::size_t keep = u->path.find_last_not_of('/') + 1;  // 0 when the path is all slashes
    if (keep == 0 && u->is_special()) keep = 1;            // special URLs keep "/"
    u->path.resize(keep);
  }
  return u->href();
}

std::vector<std::vector<std::string>> folders_of(const tavo_core::model::Item& item) {
  std::vector<std::vector<std::string>> out;
  if (!item.extra.is_object()) return out;
  auto it = item.extra.find("folders");
  if (it == item.extra.end() || !it->is_array()) return out;
  for (const auto& path : *it) {
    // One malformed entry discards the paths already collected: [["a"], [1]] gives an empty list,
    // not [["a"]].
    if (!path.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& name : path) {
      if (!name.is_string()) return {};
      names.push_back(name.get<std::string>());
    }
    out.push_back(std::move(names));
  }
  return out;
}

std::string address_for_log(std::string_view address) {
  auto u = tavo_core::url::parse(address);
  if (!u) {
    // Not a URL: keep what precedes any '?', '#' or '@' so that nothing secret-looking leaks.
    std::string_view s = address.substr(0, std::min(address.find_first_of("?#@"), address.size()));
    // Without a match, npos is capped to the size and the whole text stays.
    return tavo_platform::utf8::to_lossy(s);
  }
  u->username.clear();
  u->password.clear();
  u->query.reset();
  u->fragment.reset();
  return u->href();
}

}  // namespace tavo_connectors::bookmark
