// Office Open XML packages: Word documents and presentations (spreadsheets: sheet.hpp).
// These parsers run in the extraction worker process.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::office {

enum class ZipKind : std::uint8_t { None, Word, Spreadsheet, Presentation };

// Which package a ZIP is, from its first bytes (at most 8,192): the member names in the local
// headers. "word/" anywhere means Word, else "xl/" a spreadsheet, else "ppt/" a presentation.
ZipKind sniff_zip(std::string_view head);

// The file's bytes to text with one line per paragraph and one tab-separated line per table
// row; heading-styled body paragraphs become sections.
ExtractResult docx(std::string_view bytes);

// The file's bytes to text, slide by slide in presentation order, one section per slide, with
// speaker notes.
ExtractResult pptx(std::string_view bytes);

}  // namespace tavo_core::extract::office
