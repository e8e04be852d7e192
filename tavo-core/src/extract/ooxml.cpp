// g++ 12 reports moved-from errors inside std::expected as maybe uninitialised (a false
// positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ooxml.hpp"

#include <fmt/format.h>

#include "tavo_platform/utf8.hpp"
#include "xml_pull.hpp"

namespace tavo_core::extract::office {
namespace {

// Reads the text parts out of a ZIP package held in memory. open makes the Package, read_entry
// inflates one member and charges its size to the budget that the Package carries from call to
// call, and rels and resolve turn a relationship id into the name of the next member to read.
// paragraphs, trim and heading_style_level work on strings alone, without the archive. Failures
// come back as values, and a missing member is kept apart from a broken one.
constexpr std::string_view kTooExpanded = "解压后超出上限";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint64_t kMaxReserve = 16 << 20;

std::string zip_error_text(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s != nullptr ? s : "ZIP 错误";
}

}  // namespace

std::expected<Package, ExtractError> open(std::string_view bytes, std::uint64_t member_limit,
                                          std::uint64_t document_limit) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it reads from the caller's memory for as long as
  // the archive is open.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string msg = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(ExtractError::corrupt(std::move(msg)));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // libzip takes over the source only when the open succeeds, so on failure it is freed here.
    // The message is copied before zip_error_fini, which may release the text it points to.
    zip_source_free(source);
    std::string msg = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(ExtractError::corrupt(std::move(msg)));
  }
  zip_error_fini(&error);
  return Package(zip, member_limit, document_limit);
}

std::expected<std::optional<std::string>, ExtractError> read_entry(Package& package, std::string_view name) {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(package.zip(), key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    if (zip_error_code_zip(zip_get_error(package.zip())) == ZIP_ER_NOENT) return std::nullopt;
    return std::unexpected(ExtractError::corrupt(zip_strerror(package.zip())));
  }
  zip_file_t* file = zip_fopen_index(package.zip(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    return std::unexpected(ExtractError::corrupt(fmt::format("{}: {}", name, zip_strerror(package.zip()))));
  }
  // The declared size only sizes the first allocation (capped); the bound is checked on the bytes
  // the decompressor actually hands out.
  std::string out;
  zip_stat_t st;
  if (zip_stat_index(package.zip(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE)) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, kMaxReserve)));
  }
  std::size_t used = 0;
  for (;;) {
    // Keeps at least 64 KiB free for the next read and grows by half once the data is large: 0
    // bytes used gives a 64 KiB buffer, 1 MiB used and full gives 1.5 MiB.
    if (out.size() - used < kReadChunk) out.resize(used + std::max(kReadChunk, used / 2));
    const zip_int64_t n = zip_fread(file, out.data() + used, out.size() - used);
    if (n < 0) {
      std::string msg = fmt::format("{}: {}", name, zip_file_strerror(file));
      zip_fclose(file);
      return std::unexpected(ExtractError::corrupt(std::move(msg)));
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Checked before the subtraction, since remaining is unsigned and would wrap: with 1000 bytes
    // left, a read of 1500 is refused. Chunks charged before a refusal stay charged.
    if (used + got > package.member_limit() || got > package.remaining()) {
      zip_fclose(file);
      return std::unexpected(ExtractError::corrupt(fmt::format("{}: {}", name, kTooExpanded)));
    }
    package.remaining() -= got;
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail of the buffer, which would otherwise be returned as zero bytes.
  out.resize(used);
  zip_fclose(file);
  if (!tavo_platform::utf8::is_valid(out)) {
    return std::unexpected(ExtractError::corrupt(fmt::format("{}: 不是有效的 UTF-8", name)));
  }
  return out;
}

// The error is recognised by its ending, so kTooExpanded must stay last in the message that
// read_entry builds.
bool is_expansion_error(const ExtractError& error) {
  const auto* c = error.as<ExtractError::Corrupt>();
  return c != nullptr && std::string_view(c->message).ends_with(kTooExpanded);
}

std::expected<RelationshipMap, ExtractError> rels(Package& package, std::string_view part_name) {
  auto part = read_entry(package, part_name);
  if (!part) return std::unexpected(std::move(part.error()));
  RelationshipMap map;
  if (!*part) return map;
  xml::PullReader reader(**part);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == xml::Event::Done) break;
    if ((*ev == xml::Event::Start || *ev == xml::Event::Empty) && reader.name() == "Relationship") {
      auto id = reader.attr("Id");
      auto target = reader.attr("Target");
      // An entry lacking either attribute is skipped, and the last of several with the same id
      // wins.
      if (id && target) map.insert_or_assign(std::move(*id), std::move(*target));
    }
  }
  return map;
}

// Walks the target segment by segment on a stack that starts with the base: for "ppt/slides" and
// "../notesSlides/notesSlide1.xml" the ".." drops "slides", which gives
// "ppt/notesSlides/notesSlide1.xml". A ".." on an empty stack is ignored.
std::string resolve(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> segments;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto split = [](std::string_view s, auto&& each) {
    std::size_t start = 0;
    for (;;) {
      const auto slash = s.find('/', start);
      each(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  if (!base.empty()) split(base, [&](std::string_view seg) { segments.push_back(seg); });
  split(target, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      return;
    }
    segments.push_back(seg);
  });
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

// "Heading2" gives 2 and "heading+03" gives 3, while "heading", "heading 1" and "heading10" give
// nothing.
std::optional<std::uint8_t> heading_style_level(std::string_view style_id) {
  const std::string id = tavo_platform::utf8::ascii_lower(style_id);
  if (id == "title") return 1;
  constexpr std::string_view kPrefix = "heading";
  if (!std::string_view(id).starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(id).substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // value is at most 255 before this step, so the result cannot exceed 2559 and a long run of
    // digits cannot overflow it.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;  // not an unsigned 8-bit number
  }
  if (value < 1 || value > 9) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

namespace {

// Unicode White_Space, the set a trimmed paragraph loses at both ends.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Returns a view into s, so the result lives only as long as the text behind it.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(tavo_platform::utf8::next_code_point(s, i))) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, because a space can take several bytes:
    // for the ideographic space E3 80 80, start moves from the last byte to E3 before decoding.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(tavo_platform::utf8::next_code_point(s, i))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::expected<std::vector<std::string>, ExtractError> paragraphs(std::string_view xml) {
  std::vector<std::string> out;
  std::string current;
  bool in_text = false;
  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    switch (*ev) {
      case xml::Event::Done:
        return out;
      case xml::Event::Start:
        if (reader.name() == "a:t") in_text = true;
        break;
      case xml::Event::Empty:
        break;
      case xml::Event::End:
        if (reader.name() == "a:t") {
          in_text = false;
        } else if (reader.name() == "a:p") {
          const auto t = trim(current);
          if (!t.empty()) out.emplace_back(t);
          // Cleared even when the paragraph was blank, so its spaces do not leak into the next
          // one.
          current.clear();
        }
        break;
      case xml::Event::Text:
        if (in_text) current.append(reader.text());
        break;
    }
  }
}

}  // namespace tavo_core::extract::office
