// PDF documents: page texts joined, the page limit, scanned pages, encryption.
#include "tavo_core/extract/pdf.hpp"

#include <gtest/gtest.h>

#include "doc_fixtures.hpp"

using namespace tavo_core::extract;
namespace docs = tavo_test::docs;

namespace {

// A failed extraction is recorded but does not stop the test: value_or hands back an empty
// Content, so later checks fail on their own instead of reading a missing value. The message after
// << is evaluated only on failure, when error() exists.
Content ok(const ExtractResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Content{});
}

const ExtractLimits kLimits{};

}  // namespace

TEST(Pdf, PagesAreJoinedByOneBlankLine) {
  // The middle page has no text. It adds no separator of its own, so A and B stay one blank line
  // apart, yet it still counts towards the 3 pages.
  const auto c = ok(pdf::extract(docs::pdf({{{"A"}}, {}, {{"B"}}}), kLimits));
  EXPECT_EQ(c.text, "A\n\nB\n");
  EXPECT_EQ(c.mime, "application/pdf");
  EXPECT_EQ(c.extra, (nlohmann::json{{"pages", 3}}));
  EXPECT_FALSE(c.needs_ocr);
}

TEST(Pdf, NumberedHeadingsBecomeSections) {
  const auto c =
      ok(pdf::extract(docs::pdf({{{"1 Introduction", "Some words here."}}, {{"2 Method"}}}), kLimits));
  ASSERT_EQ(c.sections.size(), 2u) << c.text;
  EXPECT_EQ(c.sections[0].title, "1 Introduction");
  EXPECT_EQ(c.sections[1].title, "2 Method");
}

TEST(Pdf, OnlyTheFirstPagesUpToTheLimitAreRead) {
  std::vector<docs::PdfPage> pages;
  for (int i = 1; i <= 120; ++i) pages.push_back({{fmt::format("page{}", i)}});
  const auto c = ok(pdf::extract(docs::pdf(pages), kLimits));
  // The count is the document's total of 120, not the 50 pages the default limit lets through.
  EXPECT_EQ(c.extra, (nlohmann::json{{"pages", 120}}));
  EXPECT_NE(c.text.find("page50\n"), std::string::npos);
  EXPECT_EQ(c.text.find("page51"), std::string::npos);
  EXPECT_TRUE(c.text.starts_with("page1\n\npage2\n\n"));

  ExtractLimits three = kLimits;
  three.max_pdf_pages = 3;
  EXPECT_EQ(ok(pdf::extract(docs::pdf(pages), three)).text, "page1\n\npage2\n\npage3\n");
}

TEST(Pdf, ScannedPagesNeedOcrAndAnEmptyDocumentDoesNot) {
  const auto scanned = ok(pdf::extract(docs::pdf({{{}, true}, {{}, true}, {{}, true}}), kLimits));
  EXPECT_EQ(scanned.text, "");
  EXPECT_EQ(scanned.extra, (nlohmann::json{{"pages", 3}}));
  EXPECT_TRUE(scanned.needs_ocr);

  // A document with no pages has empty text too, so empty text alone must not set needs_ocr.
  const auto empty = ok(pdf::extract(docs::pdf({}), kLimits));
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.extra, (nlohmann::json{{"pages", 0}}));
  EXPECT_FALSE(empty.needs_ocr);
}

TEST(Pdf, EncryptedDocumentsAreRefused) {
  // Opens without a password (so the reader reports it encrypted), and one that needs a password.
  for (const std::string pw : {"", "secret"}) {
    // The empty password matters: such a file could be opened and read, but it must be refused
    // just like the one that needs "secret".
    const auto r = pdf::extract(docs::pdf({{{"hidden"}}}, {.encrypt = true, .user_password = pw}), kLimits);
    ASSERT_FALSE(r) << pw;
    EXPECT_TRUE(r.error().is<ExtractError::Encrypted>()) << r.error().message();
    EXPECT_EQ(r.error().message(), "文档已加密");
  }
}

TEST(Pdf, GarbageIsCorrupt) {
  // Both inputs start with the PDF marker, so they pass as PDF by their first bytes and must fail
  // while being parsed.
  for (const std::string bytes : {"%PDF-1.4\nnothing else", "%PDF"}) {
    const auto r = pdf::extract(bytes, kLimits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ExtractError::Corrupt>()) << r.error().message();
  }
}
