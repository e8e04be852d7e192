// PDF documents through poppler-cpp, straight from the bytes in memory (the file was opened by the
// caller without following links). Poppler reports problems only through a process-wide debug
// callback; it is pointed once at a per-thread buffer so the text of a load failure reaches the
// Corrupt error and nothing is printed.
#include "tavo_core/extract/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "log.hpp"
#include "tavo_core/extract/headings.hpp"

namespace tavo_core::extract::pdf {
namespace {

constexpr std::string_view kLogTarget = "tavo_core::extract::pdf";

thread_local std::string last_poppler_error;

void capture_error(const std::string& message, void*) {
  if (last_poppler_error.empty()) last_poppler_error = message;
}

void install_error_capture() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&capture_error, nullptr); });
}

// Line feeds, carriage returns and spaces from both ends; and the form feed that poppler's
// reading-order layout writes after every page, which is a page separator, not page text.
std::string_view trim_page(std::string_view s) {
  constexpr std::string_view kTrim = "\n\r \f";
  const auto b = s.find_first_not_of(kTrim);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kTrim) - b + 1);
}

bool only_whitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

ExtractResult extract(std::string_view bytes, const ExtractLimits& limits) {
  install_error_capture();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(ExtractError::corrupt("PDF 过大"));
  }
  last_poppler_error.clear();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) {
    // A document whose user password is not empty does not load at all; its encryption
    // dictionary is still there to be seen.
    if (bytes.find("/Encrypt") != std::string_view::npos) return std::unexpected(ExtractError::Encrypted{});
    std::string msg = last_poppler_error.empty() ? std::string("无法载入 PDF") : last_poppler_error;
    return std::unexpected(ExtractError::corrupt(std::move(msg)));
  }
  if (doc->is_encrypted() || doc->is_locked()) return std::unexpected(ExtractError::Encrypted{});

  const int pages = doc->pages();
  const int read = std::min<std::int64_t>(pages, limits.max_pdf_pages);
  std::string out;
  for (int i = 0; i < read; ++i) {
    last_poppler_error.clear();
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      log::debug(kLogTarget, "PDF 页抽取失败，跳过",
                 {{"page", std::to_string(i + 1)},
                  {"err", last_poppler_error.empty() ? std::string("无法读取页面") : last_poppler_error}});
      continue;
    }
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    const std::string_view t = trim_page(std::string_view(utf8.data(), utf8.size()));
    if (t.empty()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(t);
  }
  if (!out.empty()) out.push_back('\n');

  Content c;
  c.sections = headings::detect(out);
  c.needs_ocr = pages > 0 && only_whitespace(out);
  c.text = std::move(out);
  c.mime = "application/pdf";
  c.extra = {{"pages", pages}};
  return c;
}

}  // namespace tavo_core::extract::pdf
