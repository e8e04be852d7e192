// The document formats through extract_file: routing by bytes, and the worker processes, which
// run these parsers in the service.
#include <gtest/gtest.h>

#include <fstream>

#include "doc_fixtures.hpp"
#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_core::extract;
namespace docs = tavo_test::docs;

namespace {

// The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and the
// file is closed before the path is returned and the extractor opens it.
std::filesystem::path put(const tavo_test::TempDir& dir, const char* name, const std::string& bytes) {
  const auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

}  // namespace

TEST(DocumentRoutes, EachFormatReachesItsExtractorInProcessAndInAWorker) {
  tavo_test::TempDir dir;
  SandboxOptions options;
  // The test binary serves as its own worker, so the symlink is resolved to the real path that the
  // sandbox starts.
  options.executable = std::filesystem::read_symlink("/proc/self/exe");
  ExtractSandbox sandbox(options);
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    const char* text;
  };
  const Case cases[] = {
      {"a.docx", docs::docx(docs::w_para("word text")),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "word text\n"},
      // Neutral extensions: the package kind comes from the member names.
      {"deck.zip2", docs::pptx({{{"slide text"}}}),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "slide text\n\n"},
      {"book.dat.xlsx", docs::xlsx({{"S", R"(<row r="1"><c r="A1"><v>5</v></c></row>)"}}),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "S\n5\n\n"},
      {"report.txt", docs::pdf({{{"pdf text"}}}), "application/pdf", "pdf text\n"},
      {"note.eml", "Subject: s\n\nmail text\n", "message/rfc822", "mail text\n"},
  };
  for (const auto& k : cases) {
    const auto path = put(dir, k.name, k.bytes);
    // Each case runs twice, first in process with a null sandbox and then through a worker, and
    // both runs must give the same MIME type and text. The cast is needed because a braced list of
    // nullptr and a pointer has no single type for the loop to deduce.
    for (ExtractSandbox* sb : {static_cast<ExtractSandbox*>(nullptr), &sandbox}) {
      const auto r = extract_file(path, ExtractLimits{}, sb);
      ASSERT_TRUE(r) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->mime, k.mime) << k.name;
      EXPECT_EQ(r->text, k.text) << k.name;
    }
  }
}

TEST(DocumentRoutes, AWorkbookNamedDocxIsReadAsWord) {
  tavo_test::TempDir dir;
  // Here the name decides: .docx sends the bytes to the Word reader, which reports its own missing
  // member instead of falling back to the workbook reader. In the test above, an extension that
  // says nothing leaves the choice to the package's member names.
  const auto r = extract_file(put(dir, "a.docx", docs::xlsx({{"S", ""}})), ExtractLimits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件损坏：缺少 word/document.xml");
}
