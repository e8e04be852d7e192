/*
 * Turns extraction requests and results into byte strings and back. Numbers are copied in their
 * in-memory form and strings carry a 64-bit length in front, with no field names or version, so
 * both ends must agree on type sizes and byte order. Each decoder has to read the same fields in
 * the same order and types as its encoder writes them. A message that is too short, or has bytes
 * left over, decodes to nullopt.
 */
#include "extract/wire.hpp"

#include <cstring>

namespace tavo_core::extract::wire {
namespace {

class Writer {
 public:
  template <typename T>
  void num(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.append(b, sizeof(T));
  }
  void str(std::string_view s) {
    num<std::uint64_t>(s.size());
    out_.append(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  bool num(T& v) {
    // On a short input neither v nor the read position changes.
    if (in_.size() < sizeof(T)) return false;
    std::memcpy(&v, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool str(std::string& s) {
    std::uint64_t n = 0;
    // The length is checked against the bytes left before anything is copied. "abc" takes 11
    // bytes: 8 for the length, 3 for the text.
    if (!num(n) || n > in_.size()) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string encode_request(const Request& r) {
  Writer w;
  w.str(r.route);
  w.num(r.max_bytes);
  w.num(r.max_pdf_pages);
  return w.take();
}

std::optional<Request> decode_request(std::string_view body) {
  Reader rd(body);
  Request r;
  if (!rd.str(r.route) || !rd.num(r.max_bytes) || !rd.num(r.max_pdf_pages) || !rd.done()) return std::nullopt;
  return r;
}

std::string encode_result(const ExtractResult& r) {
  Writer w;
  if (r) {
    w.num<std::uint8_t>(0);
    w.str(r->text);
    w.str(r->mime);
    // With the default handler dump() throws on ill-formed UTF-8; this one substitutes U+FFFD.
    w.str(r->extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    w.num<std::uint8_t>(r->needs_ocr);
    w.num<std::uint64_t>(r->sections.size());
    for (const SectionSpan& s : r->sections) {
      w.num(s.start);
      w.num(s.end);
      w.num(s.level);
      w.str(s.title);
    }
    return w.take();
  }
  const ExtractError& e = r.error();
  w.num<std::uint8_t>(1);
  // The index selects the case in decode_result, so reordering the error alternatives means
  // changing that switch too. Kinds without a payload end here.
  w.num<std::uint8_t>(static_cast<std::uint8_t>(e.index()));
  if (auto* c = e.as<ExtractError::Corrupt>()) w.str(c->message);
  if (auto* u = e.as<ExtractError::UnsupportedType>()) w.str(u->mime);
  if (auto* c = e.as<ExtractError::Crashed>()) w.str(c->message);
  if (auto* t = e.as<ExtractError::TooLarge>()) {
    w.num(t->size);
    w.num(t->limit);
  }
  if (auto* io = e.as<ExtractError::Io>()) w.num<std::int32_t>(io->code.value());
  return w.take();
}

std::optional<ExtractResult> decode_result(std::string_view body) {
  Reader rd(body);
  std::uint8_t tag = 0;
  if (!rd.num(tag)) return std::nullopt;
  if (tag == 0) {
    Content c;
    std::string extra;
    std::uint8_t ocr = 0;
    std::uint64_t n = 0;
    if (!rd.str(c.text) || !rd.str(c.mime) || !rd.str(extra) || !rd.num(ocr) || !rd.num(n))
      return std::nullopt;
    // Checked before resize(), so a corrupt count cannot request a huge allocation.
    if (n > body.size()) return std::nullopt;  // each section takes more than one byte
    c.needs_ocr = ocr != 0;
    c.sections.resize(static_cast<std::size_t>(n));
    for (SectionSpan& s : c.sections) {
      if (!rd.num(s.start) || !rd.num(s.end) || !rd.num(s.level) || !rd.str(s.title)) return std::nullopt;
    }
    if (!rd.done()) return std::nullopt;
    // Exceptions are off, so bad JSON comes back as a discarded value, tested next.
    c.extra = nlohmann::json::parse(extra, nullptr, false);
    if (c.extra.is_discarded()) return std::nullopt;
    return ExtractResult(std::move(c));
  }
  if (tag != 1) return std::nullopt;
  std::uint8_t index = 0;
  if (!rd.num(index)) return std::nullopt;
  // Stays empty on an unknown index or a truncated payload; the check after the switch catches
  // both.
  std::optional<ExtractError> e;
  std::string text;
  switch (index) {
    case 0:
      e = ExtractError::Encrypted{};
      break;
    case 1:
      if (rd.str(text)) e = ExtractError::corrupt(std::move(text));
      break;
    case 2:
      if (rd.str(text)) e = ExtractError::unsupported(std::move(text));
      break;
    case 3:
      e = ExtractError::TimedOut{};
      break;
    case 4: {
      std::uint64_t size = 0, limit = 0;
      if (rd.num(size) && rd.num(limit)) e = ExtractError::TooLarge{size, limit};
      break;
    }
    case 5:
      if (rd.str(text)) e = ExtractError::crashed(std::move(text));
      break;
    case 6: {
      std::int32_t code = 0;
      if (rd.num(code)) e = ExtractError::io(std::error_code(code, std::system_category()));
      break;
    }
    default:
      break;
  }
  if (!e || !rd.done()) return std::nullopt;
  // A decoded error is still a successful decode: the optional holds a value, and that value holds
  // the error.
  return ExtractResult(std::unexpected(std::move(*e)));
}

}  // namespace tavo_core::extract::wire
