/*
 * Checks lookup and decompression against the asset table really linked into the test binary, so
 * the results depend on the page's build output as well as on the code. Paths go through
 * find_asset, and the entries it returns are passed to decompress to inspect their contents. One
 * test also walks the whole table to check its order and every frame.
 */
#include "tavo_web/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(WebAssets, IndexPageIsServedAtRootAndByName) {
  const auto* root = tavo_web::find_asset("/");
  ASSERT_NE(root, nullptr);
  // Pointers are compared, so each spelling must reach the very same table entry.
  EXPECT_EQ(root, tavo_web::find_asset("/index.html"));
  EXPECT_EQ(root, tavo_web::find_asset("/?view=quick"));
  EXPECT_EQ(root, tavo_web::find_asset(""));
  EXPECT_EQ(root->mime, "text/html; charset=utf-8");
  const auto html = tavo_web::decompress(*root);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<title>Sorvanta</title>"), std::string::npos);
  EXPECT_NE(html->find("lang=\"zh-CN\""), std::string::npos);
}

TEST(WebAssets, OneScriptOneStyleSheetAndTheIcon) {
  const auto all = tavo_web::all_assets();
  const auto count = [&](std::string_view mime) {
    return std::count_if(all.begin(), all.end(), [&](const auto& a) { return a.mime == mime; });
  };
  EXPECT_EQ(count("text/javascript; charset=utf-8"), 1);
  EXPECT_EQ(count("text/css; charset=utf-8"), 1);
  const auto* icon = tavo_web::find_asset("/app-icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->mime, "image/png");
  const auto png = tavo_web::decompress(*icon);
  ASSERT_TRUE(png.has_value());
  // The PNG signature starts with a non-ASCII byte, so the letters begin at offset 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // find_asset's binary search relies on this order.
  EXPECT_TRUE(
      std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& a : all) {
    ASSERT_TRUE(tavo_web::decompress(a).has_value()) << a.path;
    EXPECT_EQ(tavo_web::decompress(a)->size(), a.size);
  }
}

TEST(WebAssets, UnknownPathsAreNotFound) {
  EXPECT_EQ(tavo_web::find_asset("/missing.js"), nullptr);
  EXPECT_EQ(tavo_web::find_asset("index.html"), nullptr);  // the scheme always sends a leading "/"
  // Dot segments are not resolved; the path is compared literally.
  EXPECT_EQ(tavo_web::find_asset("/../index.html"), nullptr);
}

TEST(WebAssets, DamagedFrameIsReported) {
  const auto* root = tavo_web::find_asset("/");
  ASSERT_NE(root, nullptr);
  tavo_web::Asset damaged = *root;
  // Only the copy's span is shortened; the embedded bytes stay intact for other tests.
  damaged.zstd = damaged.zstd.first(damaged.zstd.size() / 2);
  EXPECT_FALSE(tavo_web::decompress(damaged).has_value());
}

}  // namespace
