// The comparison's record of what the store holds: URIs with and without the common prefix, the
// empty remainder, absent URIs, and a table large enough to probe past occupied slots.
#include "src/index/known_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using tavo_core::index::live::KnownFiles;

TEST(KnownFiles, FindsEveryUriItHoldsAndNoOther) {
  KnownFiles known("file:///r/");
  EXPECT_EQ(known.find("file:///r/a"), nullptr);  // before anything is added or indexed

  const std::vector<std::string> uris = {"file:///r/a", "file:///r/", "file:///other/a", "a", ""};
  for (std::size_t i = 0; i < uris.size(); ++i)
    known.add(static_cast<std::int64_t>(i + 1), uris[i], 100 + static_cast<std::int64_t>(i), 7);
  for (int i = 0; i < 5000; ++i) known.add(1000 + i, fmt::format("file:///r/d{}/f{}.txt", i % 40, i), i, i);
  known.index();
  ASSERT_EQ(known.size(), uris.size() + 5000);

  for (std::size_t i = 0; i < uris.size(); ++i) {
    KnownFiles::Record* r = known.find(uris[i]);
    ASSERT_NE(r, nullptr) << uris[i];
    EXPECT_EQ(r->id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r->modified_at, 100 + static_cast<std::int64_t>(i));
    EXPECT_EQ(known.uri(*r), uris[i]);
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string uri = fmt::format("file:///r/d{}/f{}.txt", i % 40, i);
    KnownFiles::Record* r = known.find(uri);
    ASSERT_NE(r, nullptr) << uri;
    EXPECT_EQ(r->id, 1000 + i);
    EXPECT_EQ(r->size, i);
    EXPECT_EQ(known.uri(*r), uri);
  }
  // A remainder held with the prefix is not found without it, nor the other way round.
  for (const char* absent :
       {"file:///r/b", "file:///r/a/", "file:///r", "file:///a", "/r/a", "file:///r/d0/f1.txt"})
    EXPECT_EQ(known.find(absent), nullptr) << absent;

  // Marks stay on the record found.
  known.find("file:///r/a")->seen = true;
  EXPECT_TRUE(known.find("file:///r/a")->seen);
  EXPECT_FALSE(known.find("a")->seen);
}

}  // namespace
