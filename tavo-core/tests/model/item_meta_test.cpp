/*
 * Builds platform file records in memory and checks the item metadata that ItemMeta::from_file
 * derives from them, so no file has to exist at these paths. The name gives the URI, title, kind
 * and MIME type, while size, times and inode are carried over. The entry kind then decides whether
 * the item is marked name_only, as folders and packages are.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tavo_core/model/item.hpp"

using tavo_core::model::ItemMeta;
using tavo_platform::EntryKind;
using tavo_platform::FileMeta;

namespace {

// The three times and the inode all differ, so a mix-up of two fields in from_file makes a check
// fail.
FileMeta entry(std::string path, EntryKind kind, std::uint64_t size = 0) {
  FileMeta f;
  f.path = std::move(path);
  f.kind = kind;
  f.size = size;
  f.modified = 1'700'000'000;
  f.created = 1'600'000'000;
  f.accessed = 1'700'000'100;
  f.inode = 4242;
  return f;
}

TEST(ItemMeta, FromAPlainFile) {
  ItemMeta m = ItemMeta::from_file(entry("/Users/a/My Report.PDF", EntryKind::File, 1234));
  EXPECT_EQ(m.uri, "file:///Users/a/My%20Report.PDF");
  EXPECT_EQ(m.title, "My Report.PDF");
  EXPECT_EQ(m.kind, "pdf");
  EXPECT_EQ(m.mime, "application/pdf");
  EXPECT_EQ(m.size, 1234u);
  EXPECT_EQ(m.inode, 4242u);
  EXPECT_EQ(m.created_at, 1'600'000'000);
  EXPECT_EQ(m.modified_at, 1'700'000'000);
  EXPECT_EQ(m.accessed_at, 1'700'000'100);
  // An empty object is expected, and a JSON null, which is what a default-constructed value holds,
  // would not compare equal to it.
  EXPECT_EQ(m.extra, nlohmann::json::object());
}

TEST(ItemMeta, FoldersAndPackagesAreNameOnly) {
  struct Case {
    std::string path;
    EntryKind kind;
    std::string want_kind;
    std::optional<std::string> mime;
    std::string title;
  };
  // A Dir has the kind "folder" whatever its name, though its extension can still give a MIME
  // type. A Package takes its kind from the extension, so Deck.key becomes pptx. The root has no
  // last component and therefore an empty title.
  const Case cases[] = {
      {"/Users/a/Photos", EntryKind::Dir, "folder", std::nullopt, "Photos"},
      {"/Users/a/Shots.png", EntryKind::Dir, "folder", "image/png", "Shots.png"},  // folder, image name
      {"/Users/a/Deck.key", EntryKind::Package, "pptx", std::nullopt, "Deck.key"},
      {"/Users/a/Essay.pages", EntryKind::Package, "docx", std::nullopt, "Essay.pages"},
      {"/", EntryKind::Dir, "folder", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ItemMeta m = ItemMeta::from_file(entry(c.path, c.kind, 77));
    EXPECT_EQ(m.kind, c.want_kind);
    EXPECT_EQ(m.mime, c.mime);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.size, 77u);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(m.extra, (nlohmann::json{{"name_only", true}}));
  }
  // A plain file named like a package is a file like any other.
  EXPECT_EQ(ItemMeta::from_file(entry("/Users/a/Deck.key", EntryKind::File)).extra, nlohmann::json::object());
}

TEST(ItemMeta, NamesThatAreNotUtf8) {
  // The byte E9 alone is not valid UTF-8. The optional fields are cleared below to show that
  // missing values stay empty and do not turn into zero.
  FileMeta f = entry("/tmp/caf\xE9.txt", EntryKind::File);
  f.created.reset();
  f.accessed.reset();
  f.inode.reset();
  ItemMeta m = ItemMeta::from_file(f);
  EXPECT_EQ(m.uri, "file:///tmp/caf%E9.txt");  // the URI keeps the bytes
  EXPECT_EQ(m.title, "caf\xEF\xBF\xBD.txt");   // the title is text
  EXPECT_EQ(m.kind, "txt");
  EXPECT_FALSE(m.created_at);
  EXPECT_FALSE(m.accessed_at);
  EXPECT_FALSE(m.inode);
}

}  // namespace
