// Generators of the Office, PDF and mail fixtures the extractor tests read: every fixture is
// built here from a few lines of content, so a test shows the input it checks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavo_test::docs {

using Members = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive (deflated members, in the given order) as bytes.
std::string zip(const Members& members);

// A Word package whose document body is `body` (the children of w:body).
std::string docx(const std::string& body);
// One Word paragraph of one run; `style` empty for none.
std::string w_para(const std::string& text, const std::string& style = "");

struct Slide {
  std::vector<std::string> paragraphs;  // one a:p each
  std::string notes;                    // "" = no notes part
  bool listed_without_relationship = false;
};
std::string pptx(const std::vector<Slide>& slides);

struct Sheet {
  std::string name;
  std::string sheet_data;  // the children of sheetData
  bool hidden = false;
};
// A workbook; `shared` becomes xl/sharedStrings.xml entries (plain si/t).
std::string xlsx(const std::vector<Sheet>& sheets, const std::vector<std::string>& shared = {});

struct PdfPage {
  std::vector<std::string> lines;  // ASCII text drawn with Helvetica; none = a blank page
  bool image = false;              // draw a grey image, as a scanned page has
};
struct PdfOptions {
  bool encrypt = false;       // standard security handler, RC4 40-bit
  std::string user_password;  // with encrypt: "" opens without a password
};
std::string pdf(const std::vector<PdfPage>& pages, const PdfOptions& options = {});

}  // namespace tavo_test::docs
