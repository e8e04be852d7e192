// Word documents and presentations. Both walk their XML parts as a flat stream of pull events
// and keep only the little state the layout needs (paragraph buffer, table depth, in-text flag),
// so memory stays proportional to the output, not to the XML tree.
// g++ 12 reports moved-from errors inside std::expected as maybe uninitialised (a false
// positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tavo_core/extract/office.hpp"

#include "ooxml.hpp"
#include "tavo_core/extract/headings.hpp"
#include "xml_pull.hpp"

namespace tavo_core::extract::office {
namespace {

// Turns the bytes of a word-processing or presentation package into one plain-text string and a
// list of its headings. docx feeds the XML events of a single part to two handlers that share one
// WordState: the start handler resets buffers and sets flags, the end handler moves finished text
// onward. pptx follows slide ids through a relationship map to the slide parts and appends each
// slide's paragraphs and notes. Both record headings as byte offsets into the growing output, so
// text already written must not change afterwards.
constexpr std::string_view kDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Text moves one way through this state: paragraph, then straight to out, or inside a table
// through cell_paragraphs and row_cells to out.
struct WordState {
  std::string paragraph;
  std::optional<std::string> style;
  bool in_text = false;
  unsigned table_depth = 0;
  std::vector<std::string> row_cells;
  std::vector<std::string> cell_paragraphs;
  std::vector<headings::Heading> headings;
  std::string out;
};

void word_element_start(WordState& s, const xml::PullReader& r, bool empty) {
  const std::string_view n = r.name();
  if (n == "w:p") {
    s.style.reset();
    s.paragraph.clear();
  } else if (n == "w:t") {
    // An empty w:t has no end event to clear the flag again, so it must not set it; otherwise
    // whitespace between later elements would be taken as document text.
    s.in_text = !empty;
  } else if (n == "w:br" || n == "w:cr") {
    s.paragraph.push_back('\n');
  } else if (n == "w:tab") {
    s.paragraph.push_back('\t');
  } else if (n == "w:tr") {
    s.row_cells.clear();
  } else if (n == "w:tc") {
    s.cell_paragraphs.clear();
  } else if (n == "w:tbl") {
    ++s.table_depth;
  } else if (n == "w:pStyle") {
    s.style = r.attr("w:val");
  }
}

void word_element_end(WordState& s, std::string_view n) {
  if (n == "w:t") {
    s.in_text = false;
  } else if (n == "w:p") {
    std::string text = std::move(s.paragraph);
    // A moved-from string has an unspecified value, so it is cleared before it collects text
    // again.
    s.paragraph.clear();
    // Inside a table the paragraph is held back for its cell and never becomes a heading, whatever
    // its style.
    if (s.table_depth > 0) {
      s.cell_paragraphs.push_back(std::move(text));
      return;
    }
    if (s.style) {
      const auto level = heading_style_level(*s.style);
      const auto title = trim(text);
      // The offset is taken before the text is appended, so it points at the paragraph's first
      // byte: with 10 bytes already in out, the heading starts at 10. A blank paragraph in a
      // heading style gives no heading but still writes its line.
      if (level && !title.empty()) s.headings.push_back({s.out.size(), *level, std::string(title)});
    }
    s.out.append(text);
    s.out.push_back('\n');
  } else if (n == "w:tc") {
    // The paragraphs of a cell are joined by spaces: "Net" and "total" give "Net total", and with
    // a second cell "12" the row is written as "Net total", a tab, "12" and a line feed.
    s.row_cells.emplace_back(trim(join(s.cell_paragraphs, " ")));
  } else if (n == "w:tr") {
    s.out.append(join(s.row_cells, "\t"));
    s.out.push_back('\n');
  } else if (n == "w:tbl") {
    // The depth is unsigned: taking one from zero would wrap it, and every later paragraph would
    // then be held back as cell text.
    if (s.table_depth > 0) --s.table_depth;
  }
}

}  // namespace

ExtractResult docx(std::string_view bytes) {
  auto package = open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  auto document = read_entry(*package, "word/document.xml");
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::unexpected(ExtractError::corrupt("缺少 word/document.xml"));

  WordState s;
  xml::PullReader reader(**document);
  for (bool done = false; !done;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    switch (*ev) {
      case xml::Event::Done:
        done = true;
        break;
      case xml::Event::Start:
        word_element_start(s, reader, false);
        break;
      case xml::Event::Empty:
        word_element_start(s, reader, true);
        break;
      case xml::Event::End:
        word_element_end(s, reader.name());
        break;
      case xml::Event::Text:
        if (s.in_text) s.paragraph.append(reader.text());
        break;
    }
  }
  Content c;
  // spans needs the length of the text, so it runs before out is moved away in the next step.
  c.sections = headings::spans(std::move(s.headings), s.out.size());
  c.text = std::move(s.out);
  c.mime = kDocxMime;
  return c;
}

namespace {

// The "r:id" of every "p:sldId", in presentation order.
std::expected<std::vector<std::string>, ExtractError> slide_ids(std::string_view presentation) {
  std::vector<std::string> ids;
  xml::PullReader reader(presentation);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == xml::Event::Done) return ids;
    if ((*ev == xml::Event::Start || *ev == xml::Event::Empty) && reader.name() == "p:sldId") {
      if (auto id = reader.attr("r:id")) ids.push_back(std::move(*id));
    }
  }
}

// The speaker notes of a slide, joined and trimmed; empty when it has none.
std::expected<std::string, ExtractError> slide_notes(Package& package, std::string_view slide_member) {
  // "ppt/slides/slide3.xml" gives "slide3.xml", whose relationships stand in
  // "ppt/slides/_rels/slide3.xml.rels".
  const auto slash = slide_member.rfind('/');
  const std::string_view file =
      slash == std::string_view::npos ? slide_member : slide_member.substr(slash + 1);
  auto map = rels(package, fmt::format("ppt/slides/_rels/{}.rels", file));
  if (!map) return std::unexpected(std::move(map.error()));
  for (const auto& [id, target] : *map) {
    if (target.find("notesSlide") == std::string::npos) continue;
    auto notes = read_entry(package, resolve("ppt/slides", target));
    if (!notes) return std::unexpected(std::move(notes.error()));
    if (!*notes) return std::string();
    auto paras = paragraphs(**notes);
    if (!paras) return std::unexpected(std::move(paras.error()));
    return std::string(trim(join(*paras, " ")));
  }
  return std::string();
}

}  // namespace

ExtractResult pptx(std::string_view bytes) {
  auto package = open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  auto presentation = read_entry(*package, "ppt/presentation.xml");
  if (!presentation) return std::unexpected(std::move(presentation.error()));
  if (!*presentation) return std::unexpected(ExtractError::corrupt("缺少 ppt/presentation.xml"));
  auto map = rels(*package, "ppt/_rels/presentation.xml.rels");
  if (!map) return std::unexpected(std::move(map.error()));
  auto ids = slide_ids(**presentation);
  if (!ids) return std::unexpected(std::move(ids.error()));

  std::string out;
  std::vector<headings::Heading> found;
  std::size_t n = 0;
  for (const auto& id : *ids) {
    // Counted before the skips below, so a fallback title keeps the slide's place in the list: if
    // the second of three ids has no target, an untitled third slide is still number 3.
    ++n;
    const auto target = map->find(id);
    if (target == map->end()) continue;
    const std::string member = resolve("ppt", target->second);
    auto slide = read_entry(*package, member);
    if (!slide) return std::unexpected(std::move(slide.error()));
    if (!*slide) continue;
    auto paras = paragraphs(**slide);
    if (!paras) return std::unexpected(std::move(paras.error()));
    // The first paragraph serves as title and also stays in the body; the numbered fallback goes
    // only into the heading, not into the text.
    std::string title = paras->empty() ? fmt::format("第 {} 页", n) : paras->front();
    found.push_back({out.size(), 1, std::move(title)});
    for (const auto& p : *paras) {
      out.append(p);
      out.push_back('\n');
    }
    auto notes = slide_notes(*package, member);
    if (!notes) return std::unexpected(std::move(notes.error()));
    if (!notes->empty()) {
      out.append("备注：");
      out.append(*notes);
      out.push_back('\n');
    }
    // Every slide that was read adds at least this byte, so two headings cannot share an offset
    // even when a slide has no text.
    out.push_back('\n');
  }
  Content c;
  c.sections = headings::spans(std::move(found), out.size());
  c.text = std::move(out);
  c.mime = kPptxMime;
  return c;
}

}  // namespace tavo_core::extract::office
