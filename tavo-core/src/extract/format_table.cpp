// The worker's dispatch table: one entry per route name. The native formats are added here as
// their extractors exist; a route without an entry is reported as an unsupported type.
#include "tavo_core/extract/mail.hpp"
#include "tavo_core/extract/office.hpp"
#include "tavo_core/extract/pdf.hpp"
#include "tavo_core/extract/route.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_core/extract/sheet.hpp"
#include "tavo_core/extract/text.hpp"

namespace tavo_core::extract {

WorkerTable default_worker_table() {
  WorkerTable t;
  // The text routes are normally handled in the service itself; they are here so the boundary
  // can be measured and exercised with the cheapest extractor.
  t.emplace(route_name(Route::PlainText), [](std::string_view bytes, const ExtractLimits&) -> ExtractResult {
    return text::plain("text/plain", text::decode(bytes));
  });
  t.emplace(route_name(Route::Markdown), [](std::string_view bytes, const ExtractLimits&) -> ExtractResult {
    return text::markdown(text::decode(bytes));
  });
  t.emplace(route_name(Route::Pdf), [](std::string_view bytes, const ExtractLimits& limits) -> ExtractResult {
    return pdf::extract(bytes, limits);
  });
  t.emplace(route_name(Route::Word), [](std::string_view bytes, const ExtractLimits&) -> ExtractResult {
    return office::docx(bytes);
  });
  t.emplace(
      route_name(Route::Presentation),
      [](std::string_view bytes, const ExtractLimits&) -> ExtractResult { return office::pptx(bytes); });
  t.emplace(route_name(Route::Spreadsheet),
            [](std::string_view bytes, const ExtractLimits&) -> ExtractResult { return sheet::xlsx(bytes); });
  t.emplace(route_name(Route::Mail),
            [](std::string_view bytes, const ExtractLimits&) -> ExtractResult { return mail::eml(bytes); });
  return t;
}

}  // namespace tavo_core::extract
