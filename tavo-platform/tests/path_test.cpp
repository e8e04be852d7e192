/*
 * Checks path handling that works on the text of a path, component by component, together with the
 * package-name rule and the UTF-8 helpers. The tests are tables of literal inputs, so no file has
 * to exist. Repeated separators, "." components and trailing separators make no difference, while
 * ".." stays as written because nothing is resolved.
 */
#include "tavo_platform/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavo_platform/rules/package.hpp"
#include "tavo_platform/utf8.hpp"

namespace path = tavo_platform::path;
using std::nullopt;
using std::optional;
using std::string;
using std::string_view;

TEST(PathTerms, ComparisonIsByComponents) {
  struct Case {
    string_view p, prefix;
    bool starts, equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true, true},
      {"/a/b/", "/a/b", true, true},
      {"/a//b", "/a/b", true, true},
      {"/a/./b", "/a/b", true, true},
      {"/a/b/c", "/a/b", true, false},
      {"/a/bc", "/a/b", false, false},
      {"/a/b", "/a/b/c", false, false},
      {"/a/../b", "/b", false, false},  // ".." is an ordinary component
      {"/a/../b", "/a/..", true, false},
      {"a/b", "/a", false, false},  // relative never starts with absolute
      {"/a", "a", false, false},
      {"/a", "", true, false},
      {"", "", true, true},
      {"/", "/", true, true},
      {"/x", "/", true, false},
      {"/a/b\xff", "/a/b", false, false},  // bytes, not text
      {"/a/b\xff/c", "/a/b\xff", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path::starts_with(c.p, c.prefix), c.starts) << c.p << " starts with " << c.prefix;
    EXPECT_EQ(path::equal(c.p, c.prefix), c.equal) << c.p << " == " << c.prefix;
    // Equality must hold in both directions, unlike starts_with, where "/a/b/c" starts with "/a/b"
    // but not the reverse.
    EXPECT_EQ(path::equal(c.prefix, c.p), c.equal) << c.prefix << " == " << c.p;
  }
}

TEST(PathTerms, NameExtensionParentJoin) {
  struct Case {
    string_view p;
    optional<string_view> name, ext, parent;
  };
  // The extension follows the last dot unless that dot opens the name: ".bashrc" has none, while
  // ".env.local" has "local". An empty extension, as in "name.", differs from no extension.
  // "/a/.." has a parent but no name.
  const Case cases[] = {
      {"/a/b.txt", "b.txt", "txt", "/a"},
      {"/a/b.tar.gz", "b.tar.gz", "gz", "/a"},
      {"/a/.bashrc", ".bashrc", nullopt, "/a"},
      {"/a/.env.local", ".env.local", "local", "/a"},
      {"/a/name.", "name.", "", "/a"},
      {"/a/noext", "noext", nullopt, "/a"},
      {"/a/b/", "b", nullopt, "/a"},
      {"/a/b/.", "b", nullopt, "/a"},
      {"/a//b", "b", nullopt, "/a"},
      {"/a", "a", nullopt, "/"},
      {"a", "a", nullopt, ""},
      {"/a/..", nullopt, nullopt, "/a"},
      {"/", nullopt, nullopt, nullopt},
      {"", nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path::file_name(c.p), c.name) << c.p;
    EXPECT_EQ(path::extension(c.p), c.ext) << c.p;
    EXPECT_EQ(path::parent(c.p), c.parent) << c.p;
  }

  EXPECT_EQ(path::join("/a", "b/c"), "/a/b/c");
  EXPECT_EQ(path::join("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended.
  EXPECT_EQ(path::join("/a", "/etc"), "/etc");
  EXPECT_EQ(path::join("/a", ""), "/a");
  EXPECT_EQ(path::join("", "b"), "b");

  EXPECT_EQ(path::relative_to("/r//a/./b", "/r"), optional<string>("a/b"));
  // An empty string means the two paths are the same; nullopt means the path is not under the
  // base, as with "/rx/a" and "/r".
  EXPECT_EQ(path::relative_to("/r", "/r/"), optional<string>(""));
  EXPECT_EQ(path::relative_to("/rx/a", "/r"), nullopt);
}

TEST(PathTerms, DocumentPackagesAreRecognisedByName) {
  // The extension is matched without regard to ASCII case and needs a name in front of it, so
  // ".pages" is no package. The accented letter in the UTF-8 row is not folded to "a".
  const std::pair<string_view, bool> cases[] = {
      {"/r/Report.pages", true}, {"/r/Deck.KEY", true},  {"/r/Deck.key", true},        {"/r/x.Numbers", true},
      {"/r/notes.rtfd/", true},  {"/r/Photos", false},   {"/r/x.rtf", false},          {"/r/.pages", false},
      {"/r/pages", false},       {"/r/x.pagesx", false}, {"/r/x.p\xc3\xa1ges", false}, {"/r/x.key/..", false},
  };
  for (auto [p, want] : cases) EXPECT_EQ(tavo_platform::rules::is_package_path(p), want) << p;
}

TEST(Utf8, ValidityAndLossyReplacement) {
  namespace utf8 = tavo_platform::utf8;
  struct Case {
    string_view in;
    bool valid;
    string_view lossy;
  };
  // Literals such as "a\xff" "b" are split because a hex escape takes in every following hex
  // digit, and "b" is one. The row starting with \xf4\x90 encodes a value above U+10FFFF, so its
  // four bytes are replaced one by one.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xe4\xb8\xad\xe6\x96\x87", true, "\xe4\xb8\xad\xe6\x96\x87"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},
      {"a\xf0\x9f\x98"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},                                            // one U+FFFD for the truncated sequence
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: each byte replaced
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"end\xe4\xb8", false, "end\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::to_lossy(c.in), c.lossy) << c.in;
  }
  // Lowering touches ASCII letters and leaves the two bytes of the non-ASCII letter alone.
  EXPECT_EQ(utf8::ascii_lower("AbZ\xc3\x84.KEY"), "abz\xc3\x84.key");
}
