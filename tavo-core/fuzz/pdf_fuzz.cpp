// PDF: the bytes straight to the extractor, with a small page limit so a run stays short.
#include <cstdint>
#include <string_view>

#include "doc_fixtures.hpp"
#include "fuzz_target.hpp"
#include "tavo_core/extract/pdf.hpp"

namespace docs = tavo_test::docs;
using namespace tavo_core::extract;

// Everything except the page limit keeps its ExtractLimits default. Encrypted and Corrupt are
// normal outcomes for mutated bytes, so the result is not looked at.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ExtractLimits limits;
  limits.max_pdf_pages = 5;
  (void)pdf::extract(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  return 0;
}

namespace tavo_fuzz {

// Besides a plain document with an empty page in the middle, the seeds include two encrypted files
// and one built from an empty page list, so the refusal and no-page paths are reached from the
// start.
std::vector<std::string> seeds() {
  return {docs::pdf({{{"1 Introduction", "text (with) parens"}}, {}, {{"B"}, true}}),
          docs::pdf({{{"hidden"}}}, {.encrypt = true, .user_password = ""}),
          docs::pdf({{{"locked"}}}, {.encrypt = true, .user_password = "pw"}), docs::pdf({})};
}

// Several tokens contradict the file around them: a page count of 999999, a fixed stream length,
// object references that may point anywhere, and 4294967296, which is one more than 32 bits can
// hold.
std::vector<std::string> dictionary() {
  return {" obj\n",
          "endobj\n",
          "stream\n",
          "\nendstream",
          "/Length 5",
          "xref\n0 1\n",
          "trailer\n",
          "startxref\n",
          "/Encrypt 9 0 R",
          "<<",
          ">>",
          "[",
          "]",
          "/Type /Page",
          "/Kids [4 0 R]",
          "/Count 999999",
          "/Parent 2 0 R",
          "/Filter /FlateDecode",
          "/ObjStm",
          "/XRef",
          "BT",
          "ET",
          "Tj",
          "TJ",
          "Tf",
          "Td",
          "BI",
          "ID",
          "EI",
          "(",
          ")",
          "\\",
          "%%EOF",
          "/Font",
          "/ToUnicode 3 0 R",
          "-1",
          "4294967296",
          "/W [1 2 1]"};
}

}  // namespace tavo_fuzz
