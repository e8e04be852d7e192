#include "tavo_core/model/kind.hpp"

#include <string>

namespace tavo_core::model::kind {

namespace {

struct KindOf {
  std::string_view extension;
  std::string_view kind;
};

// Whole, lower-case extensions. Small enough that a linear scan beats hashing.
constexpr KindOf kTable[] = {
    {"md", "md"},       {"markdown", "md"}, {"txt", "txt"},      {"log", "txt"},     {"text", "txt"},
    {"csv", "csv"},     {"tsv", "csv"},     {"pdf", "pdf"},      {"docx", "docx"},   {"doc", "docx"},
    {"odt", "docx"},    {"rtf", "docx"},    {"rtfd", "docx"},    {"pages", "docx"},  {"xlsx", "xlsx"},
    {"xls", "xlsx"},    {"ods", "xlsx"},    {"numbers", "xlsx"}, {"pptx", "pptx"},   {"ppt", "pptx"},
    {"odp", "pptx"},    {"key", "pptx"},    {"html", "html"},    {"htm", "html"},    {"eml", "mail"},
    {"msg", "mail"},    {"json", "data"},   {"yaml", "data"},    {"yml", "data"},    {"toml", "data"},
    {"xml", "data"},    {"c", "code"},      {"h", "code"},       {"rs", "code"},     {"py", "code"},
    {"ts", "code"},     {"js", "code"},     {"go", "code"},      {"kt", "code"},     {"cs", "code"},
    {"rb", "code"},     {"sh", "code"},     {"tsx", "code"},     {"jsx", "code"},    {"cpp", "code"},
    {"hpp", "code"},    {"php", "code"},    {"sql", "code"},     {"vue", "code"},    {"java", "code"},
    {"swift", "code"},  {"scala", "code"},  {"png", "image"},    {"jpg", "image"},   {"jpeg", "image"},
    {"gif", "image"},   {"bmp", "image"},   {"svg", "image"},    {"heic", "image"},  {"webp", "image"},
    {"tiff", "image"},  {"mp4", "video"},   {"mov", "video"},    {"mkv", "video"},   {"avi", "video"},
    {"webm", "video"},  {"mp3", "audio"},   {"wav", "audio"},    {"m4a", "audio"},   {"aac", "audio"},
    {"flac", "audio"},  {"zip", "archive"}, {"tar", "archive"},  {"tgz", "archive"}, {"rar", "archive"},
    {"dmg", "archive"}, {"iso", "archive"}, {"gz", "archive"},   {"7z", "archive"},
};

// The lower-cased extension as an owned string; empty when there is none (or it is empty).
std::string lower_extension(std::string_view path) {
  std::string ext(extension(path).value_or(std::string_view{}));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

std::optional<std::string_view> extension(std::string_view path) {
  // Walk back over trailing separators and "." components to the last real component.
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // a root, or nothing at all
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(start, end - start);
    if (name == ".") {
      end = start;
      continue;
    }
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
  }
}

std::string_view kind_for_path(std::string_view path) {
  // No extension and the empty one (a name ending in a dot) give "other"; so does an extension
  // that is not UTF-8, since it can never equal one of the (ASCII) table entries.
  std::string ext = lower_extension(path);
  if (ext.empty()) return kOther;
  for (const KindOf& k : kTable) {
    if (k.extension == ext) return k.kind;
  }
  return kOther;
}

std::optional<std::string_view> mime_for_kind(std::string_view kind, std::string_view path) {
  std::string ext = lower_extension(path);
  if (kind == "md") return "text/markdown";
  if (kind == "txt" || kind == "code") return "text/plain";
  if (kind == "csv") return "text/csv";
  if (kind == "pdf") return "application/pdf";
  if (kind == "html") return "text/html";
  if (kind == "docx" && ext == "docx") {
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  }
  if (kind == "xlsx" && ext == "xlsx")
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (kind == "pptx" && ext == "pptx") {
    return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  }
  // The fallback, by extension alone.
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "json") return "application/json";
  return std::nullopt;
}

}  // namespace tavo_core::model::kind
