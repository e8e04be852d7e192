/*
 * Checks how a file name leads to a kind and then to a MIME type. The path gives the kind, and the
 * kind together with the same path gives the MIME type, so the second lookup builds on the result
 * of the first. Both parts are needed because one kind can cover several formats, of which some
 * have a MIME type and others none. The extension rules behind this are tested on their own at the
 * end.
 */
#include "tavo_core/model/kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavo_core::model::kind;

namespace {

struct KindCase {
  std::string path;
  std::string kind;
  std::optional<std::string> mime;
};

TEST(Kind, KindAndMimeFromFileName) {
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const KindCase cases[] = {
      {"/Users/a/Report.PDF", "pdf", "application/pdf"},
      {"report.pdf", "pdf", "application/pdf"},
      {"notes.MarkDown", "md", "text/markdown"},
      {"/home/u/.gitignore", "other", std::nullopt},
      {".bashrc", "other", std::nullopt},
      {"Makefile", "other", std::nullopt},
      {"/tmp/name.", "other", std::nullopt},     // the empty extension
      {"/tmp/a.pdf/..", "other", std::nullopt},  // no file name
      {"/", "other", std::nullopt},
      {"", "other", std::nullopt},
      {"archive.tar.gz", "archive", std::nullopt},
      {"photo.JPEG", "image", "image/jpeg"},
      {"photo.jpg", "image", "image/jpeg"},
      {"photo.png", "image", "image/png"},
      {"photo.heic", "image", std::nullopt},
      {"anim.gif", "image", std::nullopt},
      {"data.JSON", "data", "application/json"},
      {"conf.yaml", "data", std::nullopt},
      {"letter.doc", "docx", std::nullopt},
      {"letter.docx", "docx", docx},
      {"sheet.xlsx", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"sheet.numbers", "xlsx", std::nullopt},
      {"deck.pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"Deck.key", "pptx", std::nullopt},
      {"table.tsv", "csv", "text/csv"},
      {"main.rs", "code", "text/plain"},
      {"app.log", "txt", "text/plain"},
      {"page.htm", "html", "text/html"},
      {"mail.eml", "mail", std::nullopt},
      {"clip.webm", "video", std::nullopt},
      {"song.flac", "audio", std::nullopt},
      {"disk.7z", "archive", std::nullopt},
      {"..hidden.txt", "txt", "text/plain"},      // only a leading dot hides an extension
      {"/a/b.md/", "md", "text/markdown"},        // a trailing separator is ignored
      {"/a/b.md/.", "md", "text/markdown"},       // so is a "." component
      {"file.\xC3\x84", "other", std::nullopt},   // Ä: only A-Z is lower-cased
      {"file.p\xFF", "other", std::nullopt},      // not UTF-8
      {"file.PDFx", "other", std::nullopt},       // whole extensions only
      {"/dir.v2/readme", "other", std::nullopt},  // a dot in a folder name does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string_view kind = kind_for_path(c.path);
    EXPECT_EQ(kind, c.kind);
    auto mime = mime_for_kind(kind, c.path);
    // The type is copied into a std::string so that both sides are the same kind of optional. A
    // missing type stays nullopt and is not confused with an empty one.
    EXPECT_EQ(mime ? std::optional<std::string>(*mime) : std::nullopt, c.mime);
  }
}

TEST(Kind, MimeFallsBackToTheExtensionForOtherKinds) {
  // A folder named like an image gets the image's MIME type; a bookmark none.
  EXPECT_EQ(mime_for_kind("folder", "/photos/Shots.PNG"), "image/png");
  // Without an extension there is nothing to fall back on, and the kind "folder" has no type of
  // its own.
  EXPECT_EQ(mime_for_kind("folder", "/photos/Shots"), std::nullopt);
  EXPECT_EQ(mime_for_kind("bookmark", "https://example.com/"), std::nullopt);
  // The kind decides before the extension does.
  EXPECT_EQ(mime_for_kind("md", "x.json"), "text/markdown");
}

// An empty extension and no extension are different results: "name." ends in a dot and gives an
// empty string, while ".bashrc" has only a leading dot and gives nullopt. Only the part after the
// last dot counts, so archive.tar.gz gives gz. Paths without a real file name, such as "." or
// "//", give nullopt as well.
TEST(Kind, ExtensionOfAPath) {
  EXPECT_EQ(extension("archive.tar.gz"), "gz");
  EXPECT_EQ(extension("name."), "");
  EXPECT_EQ(extension(".bashrc"), std::nullopt);
  EXPECT_EQ(extension("a/.."), std::nullopt);
  EXPECT_EQ(extension("."), std::nullopt);
  EXPECT_EQ(extension("//"), std::nullopt);
}

}  // namespace
