// ZIP + XML: Word documents, presentations and workbooks. The first byte chooses the format; the
// second how the rest is read: as the package's bytes, or as a list of members
// ("name\0content\0" …) that is zipped first, so mutations reach the XML parsers intact instead
// of dying at the ZIP checksum.
#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "doc_fixtures.hpp"
#include "fuzz_target.hpp"
#include "tavo_core/extract/office.hpp"
#include "tavo_core/extract/sheet.hpp"

namespace docs = tavo_test::docs;
using namespace tavo_core::extract;

namespace {

// Reads name and content pairs, each ended by a zero byte: "a\0x\0b\0y" gives (a, x) and (b, y). A
// trailing name without its zero is dropped, entries with an empty name are skipped, and reading
// stops at 64 members.
docs::Members split_members(std::string_view s) {
  docs::Members m;
  while (!s.empty() && m.size() < 64) {
    const auto a = s.find('\0');
    if (a == std::string_view::npos) break;
    const std::string_view name = s.substr(0, a);
    s.remove_prefix(a + 1);
    const auto b = s.find('\0');
    const std::string_view content = s.substr(0, b);
    // A last content without a closing zero runs to the end of the input. That case is separate
    // because npos + 1 wraps to 0 and would remove nothing.
    s.remove_prefix(b == std::string_view::npos ? s.size() : b + 1);
    if (!name.empty()) m.emplace_back(std::string(name), std::string(content));
  }
  return m;
}

// The inverse of split_members, used to turn a finished fixture package into a member-list seed.
// It relies on names and contents holding no zero bytes, since those are the separators.
std::string join_members(std::string_view zip_bytes) {
  std::string out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, so zip_bytes must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string content;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;)
      content.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    out += zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    out += '\0';
    out += content;
    out += '\0';
  }
  // Closes the archive without writing anything back; the names and contents are already copied
  // into out.
  zip_discard(z);
  return out;
}

}  // namespace

// The remainders make every value of the two leading bytes valid, so a mutated prefix still
// selects something. Bytes 5 and 3 give 5 % 3 = 2, a workbook, and 3 % 2 = 1, a member list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string package;
  if (data[1] % 2 == 0) {
    package.assign(in);
  } else {
    const auto members = split_members(in);
    if (members.empty()) return 0;
    // Only the zipping is guarded. An exception from an extractor below leaves this function
    // uncaught and so counts as a finding.
    try {
      package = docs::zip(members);
    } catch (...) {
      return 0;  // e.g. two members of one name
    }
  }
  switch (data[0] % 3) {
    case 0:
      (void)office::docx(package);
      break;
    case 1:
      (void)office::pptx(package);
      break;
    default:
      (void)sheet::xlsx(package);
      break;
  }
  return 0;
}

namespace tavo_fuzz {

std::vector<std::string> seeds() {
  const std::string word =
      docs::docx(docs::w_para("Title", "Heading1") + docs::w_para("body &amp; text") + "<w:tbl><w:tr><w:tc>" +
                 docs::w_para("A") + "</w:tc><w:tc>" + docs::w_para("B") + "</w:tc></w:tr></w:tbl>" +
                 "<w:p><w:r><w:t>x</w:t><w:br/><w:tab/></w:r></w:p>");
  const std::string deck =
      docs::pptx({{{"Slide one", "point"}, "notes here", false}, {{"Two"}, "", true}, {{}, "", false}});
  // The cells leave gaps (no B1, no row 2) and mix value types, while the second sheet omits row
  // and cell references altogether.
  const std::string book = docs::xlsx(
      {{"Q1",
        R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>3.5</v></c></row><row r="3"><c r="B3" t="b"><v>1</v></c>)"
        R"(<c r="D3" t="e"><v>#N/A</v></c><c r="E3" t="inlineStr"><is><r><t>rich</t></r></is></c></row>)"},
       {"Hidden", R"(<row><c><v>45292</v></c></row>)", true}},
      {"Name", "Total"});
  std::vector<std::string> out;
  // The numbers must match the cases of the switch in LLVMFuzzerTestOneInput.
  const std::pair<char, const std::string*> kinds[] = {{0, &word}, {1, &deck}, {2, &book}};
  for (const auto& [kind, bytes] : kinds) {
    // The braces build a two-character string from the list; parentheses would mean kind copies of
    // a zero byte. Each document goes in twice, as raw package bytes here and as a member list
    // next.
    out.push_back(std::string{kind, 0} + *bytes);
    out.push_back(std::string{kind, 1} + join_members(*bytes));
  }
  return out;
}

// Besides tags, the tokens aim at parser limits: XFD is the last column of a sheet, &#x10FFFF; the
// highest code point, and &#0; and &foo; are references XML does not allow or define.
std::vector<std::string> dictionary() {
  return {"<w:p>",
          "</w:p>",
          "<w:t>",
          "</w:t>",
          "<w:tbl>",
          "</w:tbl>",
          "<w:tr>",
          "</w:tr>",
          "<w:tc>",
          "</w:tc>",
          "<w:br/>",
          "<w:pStyle w:val=\"Heading1\"/>",
          "<a:p>",
          "</a:p>",
          "<a:t>",
          "</a:t>",
          "<p:sldId r:id=\"rId1\"/>",
          "<Relationship Id=\"rId1\" Target=\"../x.xml\"/>",
          "Target=\"/ppt/slides/slide1.xml\"",
          "notesSlide",
          "<row>",
          "</row>",
          "<c r=\"XFD1\" t=\"s\">",
          "<v>",
          "</v>",
          "t=\"inlineStr\"",
          "<is><t>",
          "<rPh>",
          "&amp;",
          "&#x10FFFF;",
          "&#0;",
          "&foo;",
          "<![CDATA[",
          "]]>",
          "<!DOCTYPE x [<!ENTITY a \"b\">]>",
          "<?xml ",
          "encoding=\"UTF-16\"",
          "xmlns:w=\"w\"",
          "\xEF\xBB\xBF"};
}

}  // namespace tavo_fuzz
