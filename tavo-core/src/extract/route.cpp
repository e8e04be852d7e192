// The routing decision. Order matters: PDF and ZIP signatures first (so report.txt holding a PDF
// is a PDF), then the sniffer's refusals (a PNG named photo.txt), then legacy compound files,
// then the extension table, and last the text test for everything unnamed.
#include "tavo_core/extract/route.hpp"

#include <array>
#include <utility>

#include "tavo_core/extract/office.hpp"
#include "tavo_core/extract/text.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract {
namespace {

// Decides which route a file takes, from its first bytes and its extension, and gives the MIME
// type that goes with it. file_extension produces the lower-case form in which the tables are
// written. Each test in detect either returns a route, returns an unsupported error naming the
// type, or lets the next test run. The tables are constant and no state is kept, so the order of
// those tests alone settles a conflict between name and content.
constexpr std::string_view kWordMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kSheetMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kSlidesMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct ExtensionRoute {
  std::string_view ext;
  std::string_view mime;  // empty: refused as "application/x-" + ext
  Route route = Route::PlainText;
};

// Keys are compared exactly with the extension detect is given, so a new one must be lower case
// and without the dot.
constexpr std::array kExtensions = {
    ExtensionRoute{"md", "text/markdown", Route::Markdown},
    ExtensionRoute{"markdown", "text/markdown", Route::Markdown},
    ExtensionRoute{"eml", "message/rfc822", Route::Mail},
    ExtensionRoute{"txt", "text/plain"},
    ExtensionRoute{"text", "text/plain"},
    ExtensionRoute{"log", "text/plain"},
    ExtensionRoute{"ini", "text/plain"},
    ExtensionRoute{"cfg", "text/plain"},
    ExtensionRoute{"conf", "text/plain"},
    ExtensionRoute{"c", "text/x-c"},
    ExtensionRoute{"h", "text/x-c"},
    ExtensionRoute{"cc", "text/x-c++"},
    ExtensionRoute{"cpp", "text/x-c++"},
    ExtensionRoute{"hpp", "text/x-c++"},
    ExtensionRoute{"cs", "text/x-csharp"},
    ExtensionRoute{"go", "text/x-go"},
    ExtensionRoute{"java", "text/x-java"},
    ExtensionRoute{"js", "text/javascript"},
    ExtensionRoute{"jsx", "text/javascript"},
    ExtensionRoute{"mjs", "text/javascript"},
    ExtensionRoute{"ts", "text/x-typescript"},
    ExtensionRoute{"tsx", "text/x-typescript"},
    ExtensionRoute{"kt", "text/x-kotlin"},
    ExtensionRoute{"py", "text/x-python"},
    ExtensionRoute{"rb", "text/x-ruby"},
    ExtensionRoute{"rs", "text/x-rust"},
    ExtensionRoute{"php", "text/x-php"},
    ExtensionRoute{"scala", "text/x-scala"},
    ExtensionRoute{"swift", "text/x-swift"},
    ExtensionRoute{"sql", "text/x-sql"},
    ExtensionRoute{"vue", "text/x-vue"},
    ExtensionRoute{"sh", "text/x-shellscript"},
    ExtensionRoute{"bash", "text/x-shellscript"},
    ExtensionRoute{"zsh", "text/x-shellscript"},
    ExtensionRoute{"csv", "text/csv"},
    ExtensionRoute{"tsv", "text/tab-separated-values"},
    ExtensionRoute{"json", "application/json"},
    ExtensionRoute{"yml", "application/yaml"},
    ExtensionRoute{"yaml", "application/yaml"},
    ExtensionRoute{"toml", "application/toml"},
    ExtensionRoute{"xml", "application/xml"},
    ExtensionRoute{"htm", "text/html"},
    ExtensionRoute{"html", "text/html"},
};

// Consulted only when the content tests have not decided. A match is refused even if the bytes are
// readable text, so "notes.dat" fails as application/x-dat.
constexpr std::array<std::string_view, 22> kRefusedExtensions = {
    "o",   "a",   "so",  "db",  "dmg", "iso", "img", "exe", "dll",   "sys",   "msi",
    "app", "pkg", "deb", "rpm", "jar", "bin", "dat", "lnk", "dylib", "class", "sqlite"};

}  // namespace

std::string_view route_name(Route route) {
  switch (route) {
    case Route::Pdf:
      return "pdf";
    case Route::Word:
      return "docx";
    case Route::Spreadsheet:
      return "xlsx";
    case Route::Presentation:
      return "pptx";
    case Route::Mail:
      return "eml";
    case Route::Markdown:
      return "markdown";
    case Route::PlainText:
      return "text";
  }
  // An enum variable can hold a value with no enumerator; this return covers that case.
  return "text";
}

// Written by exclusion: a Route added later counts as native unless it is named here.
bool is_native_route(Route route) {
  return route != Route::Markdown && route != Route::PlainText;
}

// "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz"; ".profile" and "Makefile" give nothing, but
// "notes." gives an empty string, which is a present value. The last dot is sought in the whole
// string, so name should be a bare file name.
std::optional<std::string> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (std::size_t i = 0; i < ext.size();) {
    const int n = tavo_platform::utf8::sequence_length(ext, i);
    if (n < 0) return std::nullopt;
    i += static_cast<std::size_t>(n);
  }
  std::string out(ext);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of longer UTF-8 sequences lie outside this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<Detected, ExtractError> detect(std::string_view head,
                                             const std::optional<std::string>& extension) {
  if (head.size() >= 4 && head.starts_with("%PDF")) return Detected{Route::Pdf, "application/pdf"};
  if (head.size() >= 4 && head.starts_with("PK\x03\x04")) {
    office::ZipKind kind = office::ZipKind::None;
    // For a ZIP these three extensions outrank the content. An absent extension equals none of
    // them, so it goes to the sniffing branch.
    if (extension == "docx") {
      kind = office::ZipKind::Word;
    } else if (extension == "xlsx") {
      kind = office::ZipKind::Spreadsheet;
    } else if (extension == "pptx") {
      kind = office::ZipKind::Presentation;
    } else {
      kind = office::sniff_zip(head);
    }
    // Every kind returns, so a ZIP never gets to the tables: a "tools.jar" without an office
    // folder name in its head is refused as application/zip, not as application/x-jar.
    switch (kind) {
      case office::ZipKind::Word:
        return Detected{Route::Word, std::string(kWordMime)};
      case office::ZipKind::Spreadsheet:
        return Detected{Route::Spreadsheet, std::string(kSheetMime)};
      case office::ZipKind::Presentation:
        return Detected{Route::Presentation, std::string(kSlidesMime)};
      case office::ZipKind::None:
        return std::unexpected(ExtractError::unsupported("application/zip"));
    }
  }
  if (auto sniffed = sniff(head)) {
    switch (sniffed->category) {
      case SniffCategory::Application:
      case SniffCategory::Archive:
      case SniffCategory::Audio:
      case SniffCategory::Font:
      case SniffCategory::Image:
      case SniffCategory::Video:
        return std::unexpected(ExtractError::unsupported(std::move(sniffed->mime)));
      // The remaining categories are refused only for these OLE and cabinet types; anything else
      // leaves the decision to the tests below.
      default:
        if (sniffed->mime.starts_with("application/x-ole") ||
            sniffed->mime == "application/vnd.ms-cab-compressed") {
          return std::unexpected(ExtractError::unsupported(std::move(sniffed->mime)));
        }
    }
  }
  if (head.size() >= 4 && head.starts_with("\xD0\xCF\x11\xE0")) {
    return std::unexpected(ExtractError::unsupported("application/x-ole-storage"));
  }
  if (extension) {
    for (const ExtensionRoute& e : kExtensions) {
      // The name alone decides here; looks_like_text is not asked.
      if (e.ext == *extension) return Detected{e.route, std::string(e.mime)};
    }
    for (const std::string_view refused : kRefusedExtensions) {
      if (refused == *extension)
        return std::unexpected(ExtractError::unsupported("application/x-" + *extension));
    }
  }
  // Names without an extension or with one in neither table end here, such as "Makefile" or
  // "notes.xyz". So does a "paper.pdf" that lacks the PDF signature, if nothing above refused it.
  if (text::looks_like_text(head)) return Detected{Route::PlainText, "text/plain"};
  return std::unexpected(ExtractError::unsupported("application/octet-stream"));
}

}  // namespace tavo_core::extract
