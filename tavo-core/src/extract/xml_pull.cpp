// g++ 12 reports moved-from errors inside std::expected as maybe uninitialised (a false
// positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "xml_pull.hpp"

#include <climits>
#include <mutex>
#include <utility>

namespace tavo_core::extract::xml {
namespace {

constexpr int kOptions = kParseOptions;

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

// One idle reader per thread, reset for each new part: creating a reader (parser context,
// dictionary, buffers) costs more than parsing a small part, and a presentation has three parts
// per slide.
struct ReaderCache {
  xmlTextReaderPtr idle = nullptr;
  ~ReaderCache() {
    if (idle != nullptr) xmlFreeTextReader(idle);
  }
};
thread_local ReaderCache cache;

xmlTextReaderPtr take_reader(std::string_view xml) {
  if (cache.idle != nullptr) {
    xmlTextReaderPtr r = std::exchange(cache.idle, nullptr);
    if (xmlReaderNewMemory(r, xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kOptions) == 0)
      return r;
    xmlFreeTextReader(r);
  }
  return xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kOptions);
}

// A reader that finished cleanly goes back to the cache; one that failed is dropped.
void give_back(xmlTextReaderPtr r) {
  xmlTextReaderSetStructuredErrorHandler(r, nullptr, nullptr);
  if (cache.idle != nullptr) {
    xmlFreeTextReader(r);
    return;
  }
  cache.idle = r;
}

}  // namespace

bool has_doctype(std::string_view xml) {
  std::size_t i = 0;
  if (xml.starts_with("\xEF\xBB\xBF")) i = 3;
  for (;;) {
    while (i < xml.size() && (xml[i] == ' ' || xml[i] == '\t' || xml[i] == '\r' || xml[i] == '\n')) ++i;
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<?")) {
      const auto e = rest.find("?>");
      if (e == std::string_view::npos) return false;
      i += e + 2;
    } else if (rest.starts_with("<!--")) {
      const auto e = rest.find("-->");
      if (e == std::string_view::npos) return false;
      i += e + 3;
    } else {
      return rest.starts_with("<!");
    }
  }
}

void init_library() {
  // libxml2 wants its global state set up once before threads use it.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

PullReader::PullReader(std::string_view xml) {
  init_library();
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
    error_ = "XML 部件过大";
    return;
  }
  if (has_doctype(xml)) {
    error_ = kDoctypeRefused;
    return;
  }
  reader_ = take_reader(xml);
  if (reader_ == nullptr) {
    error_ = "无法创建 XML 读取器";
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(reader_, &PullReader::on_error, this);
}

PullReader::~PullReader() {
  if (reader_ != nullptr) give_back(reader_);
}

void PullReader::on_error(void* self, xmlErrorPtr error) {
  auto* r = static_cast<PullReader*>(self);
  if (error == nullptr || error->level < XML_ERR_ERROR || !r->error_.empty()) return;
  std::string msg = error->message != nullptr ? error->message : "XML 错误";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  r->error_ = fmt::format("{}（第 {} 行）", msg, error->line);
}

std::expected<Event, ExtractError> PullReader::next() {
  if (reader_ == nullptr) return std::unexpected(ExtractError::corrupt(error_));
  for (;;) {
    const int rc = xmlTextReaderRead(reader_);
    if (rc < 0 || !error_.empty()) {
      std::string msg = error_.empty() ? std::string("XML 格式错误") : error_;
      xmlFreeTextReader(reader_);
      reader_ = nullptr;
      error_ = msg;
      return std::unexpected(ExtractError::corrupt(std::move(msg)));
    }
    if (rc == 0) return Event::Done;
    switch (xmlTextReaderNodeType(reader_)) {
      case XML_READER_TYPE_ELEMENT:
        return xmlTextReaderIsEmptyElement(reader_) == 1 ? Event::Empty : Event::Start;
      case XML_READER_TYPE_END_ELEMENT:
        return Event::End;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return Event::Text;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        // Only reachable in an encoding the prolog scan cannot read (UTF-16).
        error_ = kDoctypeRefused;
        xmlFreeTextReader(reader_);
        reader_ = nullptr;
        return std::unexpected(ExtractError::corrupt(error_));
      default:
        // Entity references (never expanded), comments, processing instructions, the document
        // type and the rest carry nothing we read.
        continue;
    }
  }
}

std::string_view PullReader::name() const {
  return view(xmlTextReaderConstName(reader_));
}

std::string_view PullReader::text() const {
  return view(xmlTextReaderConstValue(reader_));
}

std::optional<std::string> PullReader::attr(const char* qualified_name) const {
  xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(qualified_name));
  if (v == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string_view PullReader::local_name() const {
  const std::string_view n = name();
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::optional<std::string> PullReader::attr_local(std::string_view local_name) const {
  std::optional<std::string> out;
  if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return out;
  do {
    if (view(xmlTextReaderConstLocalName(reader_)) == local_name) {
      xmlChar* v = xmlTextReaderValue(reader_);
      if (v != nullptr) {
        out = std::string(reinterpret_cast<const char*>(v));
        xmlFree(v);
      }
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
  xmlTextReaderMoveToElement(reader_);
  return out;
}

}  // namespace tavo_core::extract::xml
