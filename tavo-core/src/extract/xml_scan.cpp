/*
 * Feeds a part held in memory through libxml2's SAX2 parser and passes elements and text to the
 * caller's handler as they are met, building no tree. The scan hangs its State on the parser
 * context, where the callbacks find the handler and the error slot. Events go out before the parse
 * has finished, so a handler may already have seen part of a document that is then refused as
 * Corrupt.
 */
#include "xml_scan.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <string>

#include "xml_pull.hpp"

namespace tavo_core::extract::xml {
namespace {

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

struct State {
  ScanHandler* handler;
  std::string error;
};

State& state_of(void* ctx) {
  return *static_cast<State*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  state_of(ctx).handler->start(view(localname), Attributes(attributes, nb_attributes));
}

void on_end(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  state_of(ctx).handler->end(view(localname));
}

// One run of text may arrive in several calls, so a handler has to join the pieces itself. CDATA
// sections come this way too.
void on_characters(void* ctx, const xmlChar* ch, int len) {
  state_of(ctx).handler->text(
      std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void on_error(void* ctx, xmlErrorPtr error) {
  // Structured errors carry the parser context as their context.
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  if (parser == nullptr || parser->_private == nullptr || error == nullptr || error->level < XML_ERR_ERROR)
    return;
  State& s = *static_cast<State*>(parser->_private);
  // The first error is kept, as later ones are often only its consequences.
  if (!s.error.empty()) return;
  std::string msg = error->message != nullptr ? error->message : "XML 错误";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  s.error = fmt::format("{}（第 {} 行）", msg, error->line);
}

}  // namespace

std::optional<std::string_view> Attributes::get(std::string_view local_name) const {
  // Five pointers per attribute: local name, prefix, URI, value start, value end.
  for (int i = 0; i < count_; ++i) {
    const xmlChar** a = raw_ + 5 * i;
    if (view(a[0]) == local_name) {
      // The value has no terminating null, so its length is the distance between the two pointers.
      // It points into parser memory and must not be kept after the start callback returns.
      return std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
    }
  }
  return std::nullopt;
}

std::expected<void, ExtractError> scan(std::string_view xml, ScanHandler& handler) {
  init_library();
  if (has_doctype(xml)) return std::unexpected(ExtractError::corrupt(std::string(kDoctypeRefused)));
  if (xml.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(ExtractError::corrupt("XML 部件过大"));
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &on_start;
  sax.endElementNs = &on_end;
  sax.characters = &on_characters;
  sax.cdataBlock = &on_characters;
  sax.serror = &on_error;
  // No internalSubset, entityDecl or getEntity handlers: a declaration never reaches a table
  // (and the prolog scan above already refused any DOCTYPE).
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
  if (ctxt == nullptr) return std::unexpected(ExtractError::corrupt("无法创建 XML 解析器"));
  State state{&handler, {}};
  // The context would free whatever sax points at, so its own heap block is released here and the
  // stack one is detached before the context goes.
  if (ctxt->sax != nullptr) xmlFree(ctxt->sax);
  ctxt->sax = &sax;
  // Callbacks receive userData as ctx, and state_of casts it back to the context to reach
  // _private.
  ctxt->userData = ctxt;
  ctxt->_private = &state;
  xmlCtxtUseOptions(ctxt, kParseOptions);
  xmlParseDocument(ctxt);
  const bool well_formed = ctxt->wellFormed != 0;
  ctxt->sax = nullptr;  // ours, on the stack
  xmlFreeParserCtxt(ctxt);
  // A namespace error, such as an undeclared prefix, is recorded while wellFormed stays set, so
  // both are checked.
  if (!well_formed || !state.error.empty()) {
    return std::unexpected(
        ExtractError::corrupt(state.error.empty() ? std::string("XML 格式错误") : state.error));
  }
  return {};
}

}  // namespace tavo_core::extract::xml
