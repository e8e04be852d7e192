/*
 * Tests the two directions between file paths and file URIs. Writing is strict and gives one form
 * for an absolute path, whereas reading is as lenient as a URL parser and gives nullopt for
 * whatever does not name a local file. The last test joins them: for an absolute path in normal
 * form, writing and then reading must return the same bytes.
 */
#include "tavo_core/model/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tavo_core::model::file_uri;
using tavo_core::model::uri_to_path;

namespace {

// Returns the native string so that the tables compare bytes. Equality of filesystem paths works
// by components and would hide a doubled slash.
std::optional<std::string> path_of(std::string_view uri) {
  auto p = uri_to_path(uri);
  if (!p) return std::nullopt;
  return p->native();
}

TEST(FileUri, EncodesComponents) {
  // Absolute paths lose doubled slashes, "." components and a trailing slash, but ".." stays,
  // since removing it could name another file when a symbolic link is involved. The percent sign
  // is itself encoded, or a name containing %41 would come back as A. Bad UTF-8 is kept as %FF in
  // an absolute path but replaced in a relative one, so only the former can be restored.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/a/My File.txt", "file:///Users/a/My%20File.txt"},
      {"/tmp/\xE6\x8A\xA5\xE5\x91\x8A.pdf", "file:///tmp/%E6%8A%A5%E5%91%8A.pdf"},
      {"/", "file:///"},
      {"//", "file:///"},
      {"notes.txt", "file://notes.txt"},
      {"", "file://"},
      {"rel/\xFF.txt", "file://rel/\xEF\xBF\xBD.txt"},  // relative: text as is, bad UTF-8 replaced
      {"/a b/c#d?e%f", "file:///a%20b/c%23d%3Fe%25f"},
      {"/a//b/./c/", "file:///a/b/c"},
      {"/a/../b", "file:///a/../b"},
      {"/x/\"<>\\`{}|", "file:///x/%22%3C%3E%5C%60%7B%7D|"},
      {"/x/\t\x7F\x01", "file:///x/%09%7F%01"},
      {"/x/!$&'()*+,;=:@[]^~", "file:///x/!$&'()*+,;=:@[]^~"},
      {"/bad/\xFF\xFE", "file:///bad/%FF%FE"},
  };
  for (const auto& [path, uri] : cases) {
    EXPECT_EQ(file_uri(path), uri) << path;
  }
}

TEST(FileUri, PathOfUri) {
  // The host must be empty or localhost, with no port or user. Dot segments are resolved even when
  // written as %2e, so /a/b/../c/./d becomes /a/c/d, and ".." at the root has nothing to remove. A
  // drive letter is never removed that way, which is why C|/x/../.. ends at /C:/. Broken escapes
  // such as %zz stay as they are.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file://LocalHost/tmp/x", "/tmp/x"},
      {"file://%6Cocalhost/tmp/x", "/tmp/x"},  // the host is percent-decoded
      {"file://"
       "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF"
       "\xBD\x94/x",
       "/x"},  // full-width "localhost"
      {"file://server/tmp/x", std::nullopt},
      {"file://127.0.0.1/tmp/x", std::nullopt},
      {"file://[::1]/tmp/x", std::nullopt},
      {"file://localhost:80/x", std::nullopt},
      {"file://user@localhost/x", std::nullopt},
      {"file://localhost./x", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"http://localhost/tmp/x", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"/tmp/x", std::nullopt},  // a path, not a URL
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/%zz%4", "/tmp/%zz%4"},
      {"file:///tmp/%E6%8A%A5%E5%91%8A.pdf", "/tmp/\xE6\x8A\xA5\xE5\x91\x8A.pdf"},
      {"file:///tmp/%FF", "/tmp/\xFF"},     // bytes, whatever the encoding
      {"file:///tmp/x%00y", std::nullopt},  // a NUL cannot name a file
      {"file:///a/b/../c/./d", "/a/c/d"},
      {"file:///a/%2e%2E/c", "/c"},
      {"file:///../../x", "/x"},
      {"file:///a/..", "/"},
      {"file:///a/.", "/a/"},
      {"file:///", "/"},
      {"file://", "/"},
      {"file:", "/"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:tmp/x", "/tmp/x"},
      {"file:\\\\localhost\\tmp\\x", "/tmp/x"},  // backslashes are slashes
      {"file:///tmp/x?q=1#frag", "/tmp/x"},
      {"file://localhost?q", "/"},
      {"  file:///tmp/x \n", "/tmp/x"},
      {"file:///tm\tp/\nx", "/tmp/x"},
      {"file:///tmp/a b", "/tmp/a b"},
      {"file://C:/x", "/C:/x"},
      {"file:///C|/x/../..", "/C:/"},
  };
  for (const auto& [uri, path] : cases) {
    EXPECT_EQ(path_of(uri), path) << uri;
  }
}

TEST(FileUri, RoundTripsNormalAbsolutePaths) {
  // One file name holding the byte values 1 to 255 except the slash, which would split it. Zero is
  // left out because no path can contain it.
  std::string every_byte = "/all/";
  for (int b = 1; b < 256; ++b) {
    if (b != '/') every_byte += static_cast<char>(b);
  }
  // These are in normal form already, as file_uri would otherwise clean them and the comparison
  // would fail. Names such as "..y" and "..." are ordinary names, not dot segments, and %41 must
  // not be decoded to A.
  const std::string paths[] = {
      "/",
      "/Users/a/My File.txt",
      "/tmp/\xE6\x8A\xA5\xE5\x91\x8A.pdf",
      "/a b/c#d?e%f/%41%zz",
      "/x/..y/.z/...",
      "/bad/\xFF\xFE",
      every_byte,
  };
  for (const auto& path : paths) {
    EXPECT_EQ(path_of(file_uri(path)), path) << file_uri(path);
  }
}

}  // namespace
