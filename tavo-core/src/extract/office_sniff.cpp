// ZIP package sniffing for routing. It runs on the head only (member names stand in the local
// headers), so it stays in the service process: a substring search, no ZIP parsing.

#include "tavo_core/extract/office.hpp"

namespace tavo_core::extract::office {

ZipKind sniff_zip(std::string_view head) {
  // The bytes as UTF-8 with invalid sequences replaced: a replacement can never create or break
  // an ASCII match, so searching the raw bytes gives the same answer.
  if (head.find("word/") != std::string_view::npos) return ZipKind::Word;
  if (head.find("xl/") != std::string_view::npos) return ZipKind::Spreadsheet;
  if (head.find("ppt/") != std::string_view::npos) return ZipKind::Presentation;
  return ZipKind::None;
}

}  // namespace tavo_core::extract::office
