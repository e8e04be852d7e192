// Mail messages through GMime 3. GMime decodes the transfer encodings, the encoded words of the
// headers and the body's charset; what it cannot convert goes through our own text decoding.
// The body is the first text part that is not an attachment, with a multipart/alternative
// choosing its plain-text member over its HTML one; an HTML-only body is turned into text here.
#include "tavo_core/extract/mail.hpp"

#include <gmime/gmime.h>

#include <mutex>

#include "mail_html.hpp"
#include "tavo_core/extract/text.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract::mail {
namespace {

constexpr std::string_view kMime = "message/rfc822";

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Raw 8-bit header bytes are tried as UTF-8, then GB18030 (the common case of Chinese mail
// written without encoded words), then Latin-1, which accepts anything.
GMimeParserOptions* parser_options() {
  static GMimeParserOptions* options = [] {
    GMimeParserOptions* o = g_mime_parser_options_new();
    const char* charsets[] = {"UTF-8", "GB18030", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, charsets);
    return o;
  }();
  return options;
}

std::string utf8_text(const char* s) {
  if (s == nullptr) return {};
  const std::string_view v(s);
  return tavo_platform::utf8::is_valid(v) ? std::string(v) : tavo_platform::utf8::to_lossy(v);
}

bool is_text(GMimeObject* part, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct != nullptr && g_mime_content_type_is_type(ct, "text", subtype);
}

bool is_attachment(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d != nullptr && g_mime_content_disposition_is_attachment(d);
}

// A leaf counts as body when it is inline plain text or HTML.
bool is_body_leaf(GMimeObject* part) {
  return GMIME_IS_TEXT_PART(part) && !is_attachment(part) &&
         (is_text(part, "plain") || is_text(part, "html"));
}

std::string part_text(GMimeObject* part) {
  char* raw = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (raw == nullptr) return {};
  std::string text(raw);
  g_free(raw);
  if (!tavo_platform::utf8::is_valid(text)) text = text::decode(text);
  if (is_text(part, "html")) return html_to_text(text);
  return text;
}

// The body part of a subtree, or null.
GMimeObject* find_body(GMimeObject* part, int depth) {
  if (depth > 64) return nullptr;
  if (GMIME_IS_MULTIPART(part)) {
    auto* mp = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(mp);
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    if (ct != nullptr && g_mime_content_type_is_type(ct, "multipart", "alternative")) {
      GMimeObject* html = nullptr;
      for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        if (is_body_leaf(child) && is_text(child, "plain")) return child;
        if (html == nullptr) {
          if (is_body_leaf(child)) {
            html = child;
          } else if (GMIME_IS_MULTIPART(child)) {
            html = find_body(child, depth + 1);
          }
        }
      }
      return html;
    }
    for (int i = 0; i < count; ++i) {
      if (GMimeObject* found = find_body(g_mime_multipart_get_part(mp, i), depth + 1)) return found;
    }
    return nullptr;
  }
  return is_body_leaf(part) ? part : nullptr;
}

// Every leaf that is not body text, in message order; an attached message counts as one.
void collect_attachments(GMimeObject* part, int depth, nlohmann::json& names) {
  if (depth > 64) return;
  if (GMIME_IS_MULTIPART(part)) {
    auto* mp = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(mp);
    for (int i = 0; i < count; ++i) collect_attachments(g_mime_multipart_get_part(mp, i), depth + 1, names);
    return;
  }
  if (is_body_leaf(part)) return;
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(part, "name");
  if (name != nullptr) names.push_back(utf8_text(name));
}

void add_address(InternetAddress* a, std::vector<std::string>& out, int depth) {
  if (INTERNET_ADDRESS_IS_GROUP(a)) {
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
    if (members == nullptr || depth > 8) return;
    for (int i = 0; i < internet_address_list_length(members); ++i) {
      add_address(internet_address_list_get_address(members, i), out, depth + 1);
    }
    return;
  }
  const std::string name = utf8_text(internet_address_get_name(a));
  std::string addr;
  if (INTERNET_ADDRESS_IS_MAILBOX(a))
    addr = utf8_text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  if (!name.empty() && !addr.empty()) {
    out.push_back(fmt::format("{} <{}>", name, addr));
  } else {
    out.push_back(name.empty() ? addr : name);
  }
}

std::string addresses(InternetAddressList* list) {
  if (list == nullptr) return {};
  std::vector<std::string> parts;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    add_address(internet_address_list_get_address(list, i), parts, 0);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(parts[i]);
  }
  return out;
}

// RFC 3339 in the header's own offset; "Z" for a zero offset.
std::string rfc3339(GDateTime* date) {
  if (date == nullptr) return {};
  const std::int64_t offset_s = g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND;
  std::string zone = "Z";
  if (offset_s != 0) {
    const std::int64_t a = offset_s < 0 ? -offset_s : offset_s;
    zone = fmt::format("{}{:02}:{:02}", offset_s < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", g_date_time_get_year(date),
                     g_date_time_get_month(date), g_date_time_get_day_of_month(date),
                     g_date_time_get_hour(date), g_date_time_get_minute(date), g_date_time_get_second(date),
                     zone);
}

}  // namespace

ExtractResult eml(std::string_view bytes) {
  init_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), parser_options()));
  if (!message) return std::unexpected(ExtractError::corrupt("无法解析邮件"));

  Content c;
  c.mime = kMime;
  nlohmann::json attachments = nlohmann::json::array();
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    if (GMimeObject* body = find_body(root, 0)) c.text = part_text(body);
    collect_attachments(root, 0, attachments);
  }
  c.extra = {{"subject", utf8_text(g_mime_message_get_subject(message.get()))},
             {"from", addresses(g_mime_message_get_from(message.get()))},
             {"to", addresses(g_mime_message_get_to(message.get()))},
             {"date", rfc3339(g_mime_message_get_date(message.get()))},
             {"attachments", std::move(attachments)}};
  return c;
}

}  // namespace tavo_core::extract::mail
