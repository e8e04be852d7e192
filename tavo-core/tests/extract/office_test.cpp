// Word documents and presentations, and the package safety bounds they share.
#include "tavo_core/extract/office.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "doc_fixtures.hpp"
#include "tavo_core/extract/sheet.hpp"

using namespace tavo_core::extract;
namespace docs = tavo_test::docs;

namespace {

// Reports the error text if there is one, then returns empty content so the caller's further
// checks run without touching a missing value.
Content ok(const ExtractResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Content{});
}

// Gives the bare message of a Corrupt error, without the "文件损坏：" prefix that message() adds. Other
// kinds of error come back with their full message, so comparing the text checks the kind too.
std::string corrupt_text(const ExtractResult& r) {
  if (r) return "<success>";
  const auto* c = r.error().as<ExtractError::Corrupt>();
  return c != nullptr ? c->message : r.error().message();
}

}  // namespace

TEST(Docx, HeadingStylesBecomeNestedSections) {
  const auto c = ok(office::docx(docs::docx(docs::w_para("Intro", "Heading1") + docs::w_para("Body text.") +
                                            docs::w_para("Detail", "Heading2"))));
  EXPECT_EQ(c.text, "Intro\nBody text.\nDetail\n");
  EXPECT_EQ(c.mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(c.extra, nlohmann::json::object());
  ASSERT_EQ(c.sections.size(), 2u);
  EXPECT_EQ(c.sections[0], (SectionSpan{0, c.text.size(), 1, "Intro"}));
  // "Intro\n" is 6 bytes and "Body text.\n" is 11, so the second heading starts at 17. Being level
  // 2, it does not close the level 1 section, and both run to the end of the text.
  EXPECT_EQ(c.sections[1], (SectionSpan{17, c.text.size(), 2, "Detail"}));
}

TEST(Docx, StyleIdsThatAreAndAreNotHeadings) {
  struct Case {
    const char* style;
    int level;  // 0 = none
  };
  // The word "heading" matches in any case and must be followed directly by a number from 1 to 9.
  // A leading zero or a plus sign is accepted, so "heading01" is 1 and "Heading+3" is 3, while a
  // space, 0 and 10 are refused. "Title" counts as level 1, but "Subtitle" does not count.
  for (const Case& k :
       {Case{"Title", 1}, Case{"heading01", 1}, Case{"Heading+3", 3}, Case{"Heading9", 9}, Case{"heading", 0},
        Case{"heading 1", 0}, Case{"heading10", 0}, Case{"Subtitle", 0}, Case{"Heading0", 0}}) {
    const auto c = ok(office::docx(docs::docx(docs::w_para("Name", k.style))));
    if (k.level == 0) {
      EXPECT_TRUE(c.sections.empty()) << k.style;
    } else {
      ASSERT_EQ(c.sections.size(), 1u) << k.style;
      EXPECT_EQ(c.sections[0].level, k.level) << k.style;
    }
  }
  // A heading of spaces keeps its line but makes no section.
  const auto blank = ok(office::docx(docs::docx(docs::w_para("   ", "Heading1"))));
  EXPECT_EQ(blank.text, "   \n");
  EXPECT_TRUE(blank.sections.empty());
}

TEST(Docx, TablesBreaksTabsAndTextOutsideRuns) {
  // Two paragraphs in one cell are joined by a space, so that a table row stays on one line of
  // text.
  const std::string cell_xy = "<w:tc>" + docs::w_para("x") + docs::w_para("y") + "</w:tc>";
  const std::string table = "<w:tbl><w:tr><w:tc>" + docs::w_para("A", "Heading1") + "</w:tc><w:tc>" +
                            docs::w_para("B") + "</w:tc></w:tr><w:tr><w:tc>" + docs::w_para("C") + "</w:tc>" +
                            cell_xy + "</w:tr></w:tbl>";
  // w:br becomes a line break and w:tab a tab. Deleted text and field instructions must not show
  // up in the result.
  const std::string breaks =
      "<w:p><w:r><w:t>one</w:t><w:br/><w:t>two</w:t><w:tab/><w:t>three</w:t></w:r>"
      "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>";
  const auto c = ok(office::docx(docs::docx(table + breaks + "<w:p/>" + "<w:p></w:p>")));
  // Cells are separated by tabs and rows by line ends. Of the two empty paragraphs at the end,
  // only one adds a line.
  EXPECT_EQ(c.text, "A\tB\nC\tx y\none\ntwo\tthree\n\n");
  EXPECT_TRUE(c.sections.empty());  // a paragraph inside a table is never a heading
}

TEST(Docx, EntitiesAndEscapes) {
  // w_para puts the text into the XML as it stands, so the entities reach the parser. Both number
  // forms are covered: hexadecimal 4E2D is 中 and decimal 25991 is 文.
  const auto c =
      ok(office::docx(docs::docx(docs::w_para("a &amp; b &lt;c&gt; &#x4E2D;&#25991; &quot;q&apos;"))));
  EXPECT_EQ(c.text, "a & b <c> 中文 \"q'\n");
}

TEST(Docx, BrokenPackagesAreCorrupt) {
  // A spreadsheet package read as Word.
  const auto sheet = docs::xlsx({{"S", ""}});
  EXPECT_EQ(corrupt_text(office::docx(sheet)), "缺少 word/document.xml");
  EXPECT_EQ(corrupt_text(office::pptx(sheet)), "缺少 ppt/presentation.xml");
  // Not a ZIP at all: libzip's own text.
  EXPECT_FALSE(corrupt_text(office::docx("not a zip file")).empty());
  EXPECT_TRUE(office::docx("not a zip file").error().is<ExtractError::Corrupt>());
  // Malformed XML: no partial text.
  const auto bad = office::docx(docs::zip({{"word/document.xml", "<w:document><w:body><w:p></w:body>"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<ExtractError::Corrupt>());
  // A member that is not UTF-8.
  const auto latin = office::docx(docs::zip({{"word/document.xml", "<w:document>\xE9</w:document>"}}));
  EXPECT_EQ(corrupt_text(latin), "word/document.xml: 不是有效的 UTF-8");
}

TEST(Docx, ZipBombIsCorruptWithoutExpandingIt) {
  // 300 MiB of zeros deflate to about 300 KiB; the member bound stops the read part way.
  const std::string big(std::size_t{300} << 20, '\0');
  const auto bomb = docs::zip({{"word/document.xml", big}});
  // Checks the fixture itself: the archive must be small, or the test would not show that a small
  // file can expand beyond the bound.
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  const auto r = office::docx(bomb);
  EXPECT_EQ(corrupt_text(r), "word/document.xml: 解压后超出上限");
  // Many medium members that each pass the member bound but together exceed the document bound:
  // a workbook reading three 200 MiB sheets.
  const std::string medium(std::size_t{200} << 20, ' ');
  std::string data = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  // The three sheets point to one member, which the archive holds once. The document bound
  // therefore has to add up what each read expands, here 600 MiB in total, and not the sizes of
  // the distinct members. The padding stands outside sheetData, so it adds size but no cells.
  docs::Members m{
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="a" r:id="r1"/><sheet name="b" r:id="r2"/><sheet name="c" r:id="r3"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="r1" Target="s.xml"/><Relationship Id="r2" Target="s.xml"/><Relationship Id="r3" Target="s.xml"/></Relationships>)"},
      {"xl/s.xml", "<worksheet><sheetData>" + data + "</sheetData>" + medium + "</worksheet>"}};
  EXPECT_EQ(corrupt_text(sheet::xlsx(docs::zip(m))), "xl/s.xml: 解压后超出上限");
}

TEST(Docx, EntityExpansionAndExternalEntitiesAreRefused) {
  // Each entity repeats the one before it ten times: "a" is 10 characters, "b" is 100, and "i"
  // would expand to 1,000,000,000.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)"
      R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">)"
      R"(<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">)"
      R"(<!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]>)"
      R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>&i;</w:t></w:r></w:p></w:body></w:document>)";
  // Nothing in this document uses the external file; the declaration alone is enough for the
  // refusal.
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE w SYSTEM "file:///etc/passwd"><w:document xmlns:w="w"><w:body>)"
      R"(<w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>)";
  for (const auto& xml : {laughs, external}) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = office::docx(docs::zip({{"word/document.xml", xml}}));
    // The time bound would catch a reader that expands the entities first and refuses the document
    // afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(corrupt_text(r), "不接受文档类型声明（DOCTYPE）");
  }
  // An undeclared entity is a well-formedness error, never text.
  const auto undeclared = office::docx(docs::docx("<w:p><w:r><w:t>&foo;</w:t></w:r></w:p>"));
  ASSERT_FALSE(undeclared);
  EXPECT_TRUE(undeclared.error().is<ExtractError::Corrupt>());
}

TEST(Pptx, SlidesInOrderWithNotesAndUntitledSlides) {
  // The slide "Lost" is listed without a relationship and is skipped without an error. Notes made
  // only of spaces give no 备注 line, and the spaces around "first point" are trimmed.
  const auto c = ok(office::pptx(docs::pptx({{{"Welcome", "  first point  "}, "Say hello", false},
                                             {{"Lost"}, "", true},
                                             {{}, "   ", false},
                                             {{"Plan", "Q1"}, "", false}})));
  EXPECT_EQ(c.text, "Welcome\nfirst point\n备注：Say hello\n\n\nPlan\nQ1\n\n");
  EXPECT_EQ(c.mime, "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  ASSERT_EQ(c.sections.size(), 3u);
  // Offsets count bytes: "Welcome\n" is 8, "first point\n" 12, "备注：" 9 (three per character), "Say
  // hello\n" 10, and the blank line that closes the slide 1, which makes 40.
  EXPECT_EQ(c.sections[0], (SectionSpan{0, 40, 1, "Welcome"}));
  // The third listed slide has no text: titled by its position in the list, not among those found.
  EXPECT_EQ(c.sections[1], (SectionSpan{40, 41, 1, "第 3 页"}));
  EXPECT_EQ(c.sections[2], (SectionSpan{41, c.text.size(), 1, "Plan"}));
}

TEST(Pptx, NoSlidesGivesEmptyText) {
  // A presentation without slides is valid and gives empty content, not a Corrupt error.
  const auto c = ok(office::pptx(docs::pptx({})));
  EXPECT_EQ(c.text, "");
  EXPECT_TRUE(c.sections.empty());
}
