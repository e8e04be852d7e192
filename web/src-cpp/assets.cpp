// Lookup and decompression over the table that tools/pack_assets generates.
#include "tavo_web/assets.hpp"

#include <zstd.h>

#include <algorithm>

namespace tavo_web {
namespace generated {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

std::span<const Asset> all_assets() {
  return {generated::kAssets, generated::kAssetCount};
}

const Asset* find_asset(std::string_view path) {
  // Cutting first turns "/?view=quick" into "/", which the next line then maps to the index page.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const auto assets = all_assets();
  // The binary search needs the table in ascending path order; a misplaced entry could be missed.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  // The search may stop at the next greater path, so only an exact match counts.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), asset.zstd.data(), asset.zstd.size());
  // Content larger than the buffer is a zstd error; shorter content is caught by comparing
  // lengths.
  if (ZSTD_isError(n) || n != asset.size) return std::nullopt;
  return out;
}

}  // namespace tavo_web
