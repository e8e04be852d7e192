// Workbooks: sheets in order, rows as tab-separated lines, cell values as text.
#include "tavo_core/extract/sheet.hpp"

#include <gtest/gtest.h>

#include "doc_fixtures.hpp"

using namespace tavo_core::extract;
namespace docs = tavo_test::docs;

namespace {

// A failure is recorded without ending the test; the caller then goes on with an empty Content.
Content ok(const ExtractResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Content{});
}

// The value goes into the XML as written, so "3.0" or "1E15" reaches the reader unchanged. A cell
// without a t attribute is numeric.
std::string num(const char* ref, const char* v) {
  return fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, v);
}
// With t="s" the value is a zero-based index into the shared strings, which are the second
// argument of docs::xlsx. In the first test below, index 2 is "Ann".
std::string str(const char* ref, int shared) {
  return fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, shared);
}
std::string row(int r, const std::string& cells) {
  return fmt::format(R"(<row r="{}">{}</row>)", r, cells);
}

// The text of one numeric or typed cell, through a one-cell workbook.
std::string cell(const std::string& c) {
  // The sheet is named S, so the text starts with that title line, which is cut off below together
  // with the line feeds that end the row and the sheet.
  const auto content = ok(sheet::xlsx(docs::xlsx({{"S", row(1, c)}})));
  const std::string prefix = "S\n";
  EXPECT_TRUE(content.text.starts_with(prefix)) << content.text;
  std::string rest = content.text.substr(prefix.size());
  if (rest.ends_with("\n\n")) rest.resize(rest.size() - 2);
  return rest;
}

}  // namespace

TEST(Xlsx, SheetsAreSectionsAndRowsAreLines) {
  const auto c = ok(sheet::xlsx(docs::xlsx(
      {{"Q1", row(1, str("A1", 0) + str("B1", 1)) + row(2, str("A2", 2) + num("B2", "42"))}, {"Q2", ""}},
      {"Name", "Total", "Ann"})));
  EXPECT_EQ(c.text, "Q1\nName\tTotal\nAnn\t42\n\nQ2\n\n");
  EXPECT_EQ(c.mime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(c.extra, nlohmann::json::object());
  ASSERT_EQ(c.sections.size(), 2u);
  // Spans count bytes and include the title line and the closing blank line: 3 for "Q1", 11 for
  // the first row, 7 for the second and 1 for the blank line make 22, where Q2 starts.
  EXPECT_EQ(c.sections[0], (SectionSpan{0, 22, 1, "Q1"}));
  EXPECT_EQ(c.sections[1], (SectionSpan{22, c.text.size(), 1, "Q2"}));
}

TEST(Xlsx, EmptyCellsGapsAndTheUsedRange) {
  // Row 1: a, empty, c, then empty strings at the end; row 2 only empties; row 4 starts at C.
  // The used range begins at column B, so every line starts there.
  const std::string data =
      row(1, R"(<c r="B1" t="inlineStr"><is><t>a</t></is></c><c r="D1" t="inlineStr"><is><t>c</t></is></c>)"
             R"(<c r="E1" t="inlineStr"><is><t></t></is></c><c r="F1" s="3"/>)") +
      row(2, R"(<c r="C2" t="inlineStr"><is><t></t></is></c>)") +
      row(4,
          R"(<c r="C4" t="inlineStr"><is><r><t>rich </t></r><r><t>text</t></r><rPh><t>ルビ</t></rPh></is></c>)");
  const auto c = ok(sheet::xlsx(docs::xlsx({{"S", data}})));
  // Between a and c the empty column C leaves two tabs, while the empties after c leave none. Row
  // 2 and the absent row 3 give no line. Row 4 starts with one tab for column B, joins its
  // rich-text runs and drops the phonetic text.
  EXPECT_EQ(c.text, "S\na\t\tc\n\trich text\n\n");
}

TEST(Xlsx, CellValuesAsText) {
  struct Case {
    std::string xml;
    const char* text;
  };
  // Whole numbers lose their fraction and exponent, so 3.0 gives 3 and 1E15 gives all its digits.
  // Booleans become words and errors get short names without the closing mark. A formula cell
  // gives its stored result, not the formula.
  const Case cases[] = {
      {num("A1", "3.0"), "3"},
      {num("A1", "-7"), "-7"},
      {num("A1", "0.25"), "0.25"},
      {num("A1", "0.1"), "0.1"},
      {num("A1", "1234.5"), "1234.5"},
      {num("A1", "1E15"), "1000000000000000"},
      {num("A1", "999999999999999"), "999999999999999"},
      // A date is its serial number: 2024-01-01, and noon of that day (styles are not read).
      {R"(<c r="A1" s="1"><v>45292</v></c>)", "45292"},
      {R"(<c r="A1" s="1"><v>45292.5</v></c>)", "45292.5"},
      {R"(<c r="A1" t="b"><v>1</v></c>)", "true"},
      {R"(<c r="A1" t="b"><v>0</v></c>)", "false"},
      {R"(<c r="A1" t="e"><v>#DIV/0!</v></c>)", "#Div0"},
      {R"(<c r="A1" t="e"><v>#N/A</v></c>)", "#NA"},
      {R"(<c r="A1" t="e"><v>#REF!</v></c>)", "#Ref"},
      {R"(<c r="A1" t="str"><f>A2&amp;"x"</f><v>公式结果</v></c>)", "公式结果"},
      {R"(<c r="A1" t="d"><v>2024-01-01T00:00:00</v></c>)", "2024-01-01T00:00:00"},
  };
  // Each case goes through a workbook of its own, and the XML is printed on failure to tell the
  // cases apart.
  for (const auto& k : cases) EXPECT_EQ(cell(k.xml), k.text) << k.xml;
}

TEST(Xlsx, HiddenSheetsAreReadAndUnreadableSheetsSkipped) {
  // The third field marks the sheet as hidden; its text must come out just like that of a visible
  // one.
  auto book = docs::xlsx({{"Visible", row(1, num("A1", "1"))}, {"Secret", row(1, num("A1", "2")), true}});
  auto c = ok(sheet::xlsx(book));
  EXPECT_EQ(c.text, "Visible\n1\n\nSecret\n2\n\n");

  // A sheet part that is malformed XML, one whose part is missing: both skipped.
  docs::Members m{
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="Bad" r:id="r1"/><sheet name="Gone" r:id="r2"/><sheet name="Good" r:id="r3"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="r1" Target="worksheets/bad.xml"/><Relationship Id="r2" Target="worksheets/none.xml"/>)"
       R"(<Relationship Id="r3" Target="/xl/worksheets/good.xml"/></Relationships>)"},
      {"xl/worksheets/bad.xml", "<worksheet><sheetData><row>"},
      {"xl/worksheets/good.xml",
       "<x:worksheet "
       "xmlns:x=\"s\"><x:sheetData><x:row><x:c><x:v>7</x:v></x:c></x:row></x:sheetData></x:worksheet>"}};
  // The good sheet also covers three variations: its target is an absolute path, its elements
  // carry a namespace prefix, and its row and cell have no references, so their place follows from
  // their order.
  c = ok(sheet::xlsx(docs::zip(m)));
  EXPECT_EQ(c.text, "Good\n7\n\n");
  // A skipped sheet leaves neither a title line nor a section, so the only section is the third
  // sheet's.
  ASSERT_EQ(c.sections.size(), 1u);
  EXPECT_EQ(c.sections[0].title, "Good");
}

TEST(Xlsx, NotAWorkbookIsCorrupt) {
  // The second input is a well-formed office archive without a workbook. It gets the same error as
  // bytes that are no archive at all.
  for (const std::string& bytes : {std::string("plain bytes"), docs::docx(docs::w_para("x"))}) {
    const auto r = sheet::xlsx(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ExtractError::corrupt("Cannot detect file format"));
  }
}

TEST(Xlsx, WorksheetsWithDeclarationsOrUnknownEntitiesAreSkipped) {
  // Each entity repeats the one before it ten times: a is 10 letters, b 100, c 1,000, so d would
  // expand to 10,000. The document type declaration is enough to have the sheet skipped.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
      R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>&d;</t></is></c></row></sheetData></worksheet>)";
  // The second sheet uses an entity that is not declared. The third has only predefined entities
  // and a numeric character reference, which need no declaration.
  docs::Members m{
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="Laughs" r:id="r1"/><sheet name="Unknown" r:id="r2"/><sheet name="Fine" r:id="r3"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="r1" Target="a.xml"/><Relationship Id="r2" Target="b.xml"/><Relationship Id="r3" Target="c.xml"/></Relationships>)"},
      {"xl/a.xml", laughs},
      {"xl/b.xml",
       "<worksheet><sheetData><row><c "
       "t=\"inlineStr\"><is><t>&foo;</t></is></c></row></sheetData></worksheet>"},
      {"xl/c.xml",
       "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>&lt;ok&gt; &amp; "
       "&#x4E2D;</t></is></c></row></sheetData></worksheet>"}};
  const auto c = ok(sheet::xlsx(docs::zip(m)));
  // Only the offending sheets drop out, and the workbook as a whole still succeeds. In the
  // remaining one the references are decoded, with &#x4E2D; giving 中.
  EXPECT_EQ(c.text, "Fine\n<ok> & 中\n\n");
}
