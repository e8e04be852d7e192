// Workbooks in the Office Open XML format. The reader is our own, on the same package and pull
// reader as the Word and presentation parts: the workbook part gives the sheet names in order,
// its relationships the sheet parts, the shared-string table the texts that cells refer to.
//
// Cells are laid out by their value only; number formats are not read. A date is stored as its
// serial number, and its text is that number in the shortest form, which is exactly what a
// number cell with the same value gives, so styles would change nothing in the output.
// g++ 12 reports moved-from errors inside std::expected as maybe uninitialised (a false
// positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tavo_core/extract/sheet.hpp"

#include <charconv>
#include <cmath>

#include "log.hpp"
#include "ooxml.hpp"
#include "tavo_core/extract/headings.hpp"
#include "xml_pull.hpp"
#include "xml_scan.hpp"

namespace tavo_core::extract::sheet {
namespace {

constexpr std::string_view kMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kLogTarget = "tavo_core::extract::sheet";
constexpr std::uint32_t kMaxColumns = 16'384;  // "XFD", the format's last column

using office::Package;

struct SheetRef {
  std::string name;
  std::string rel_id;
};

std::expected<std::vector<SheetRef>, ExtractError> sheet_refs(std::string_view workbook) {
  std::vector<SheetRef> out;
  xml::PullReader r(workbook);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == xml::Event::Done) return out;
    if ((*ev == xml::Event::Start || *ev == xml::Event::Empty) && r.local_name() == "sheet") {
      auto name = r.attr_local("name");
      auto id = r.attr_local("id");
      if (name) out.push_back({std::move(*name), id.value_or("")});
    }
  }
}

// The shared-string table. Rich-text runs are joined; phonetic runs ("rPh") are readings, not
// text, and are left out. Scanned like the worksheets: in a large workbook it is large too.
class SharedStrings final : public xml::ScanHandler {
 public:
  void start(std::string_view n, const xml::Attributes&) override {
    if (n == "si") {
      in_si_ = true;
      current_.clear();
    } else if (n == "rPh") {
      ++phonetic_;
    } else if (n == "t") {
      in_t_ = true;
    }
  }
  void end(std::string_view n) override {
    if (n == "si") {
      in_si_ = false;
      out_.push_back(std::move(current_));
      current_.clear();
    } else if (n == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (n == "t") {
      in_t_ = false;
    }
  }
  void text(std::string_view t) override {
    if (in_si_ && in_t_ && phonetic_ == 0) current_.append(t);
  }
  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
  std::string current_;
  bool in_si_ = false, in_t_ = false;
  unsigned phonetic_ = 0;
};

std::expected<std::vector<std::string>, ExtractError> shared_strings(Package& package) {
  auto part = office::read_entry(package, "xl/sharedStrings.xml");
  if (!part) return std::unexpected(std::move(part.error()));
  if (!*part) return std::vector<std::string>{};
  SharedStrings collector;
  if (auto r = xml::scan(**part, collector); !r) return std::unexpected(std::move(r.error()));
  return collector.take();
}

std::string number_text(double v) {
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<std::int64_t>(v));
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, res.ptr);
}

std::string error_text(std::string_view v) {
  static constexpr std::pair<std::string_view, std::string_view> kErrors[] = {
      {"#DIV/0!", "#Div0"}, {"#N/A", "#NA"},   {"#NAME?", "#Name"},   {"#NULL!", "#Null"},
      {"#NUM!", "#Num"},    {"#REF!", "#Ref"}, {"#VALUE!", "#Value"}, {"#GETTING_DATA", "#GettingData"}};
  for (const auto& [raw, text] : kErrors) {
    if (v == raw) return std::string(text);
  }
  return std::string(v);
}

// The text of one cell from its type attribute and its raw value.
std::string cell_text(std::string_view type, std::string_view value,
                      const std::vector<std::string>& strings) {
  if (type == "s") {
    std::size_t index = 0;
    const auto res = std::from_chars(value.data(), value.data() + value.size(), index);
    if (res.ec != std::errc() || index >= strings.size()) return {};
    return strings[index];
  }
  if (type == "b") return value == "0" ? "false" : "true";
  if (type == "e") return error_text(value);
  if (type == "str" || type == "inlineStr" || type == "d") return std::string(value);
  // A number (no type, or "n"); the serial number of a date is one as well.
  const std::string_view t = office::trim(value);
  double v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return std::string(value);
  return number_text(v);
}

// Column number (1-based) of a cell reference such as "BC12"; 0 when it has no letters.
std::uint32_t column_of(std::string_view ref) {
  std::uint32_t col = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    if (col > kMaxColumns) return 0;
  }
  return col;
}

struct Cell {
  std::uint32_t col;
  std::string text;
};
struct Row {
  std::uint32_t number;
  std::vector<Cell> cells;
};

// The used range of one sheet part as rows of cells that hold a value. Worksheets are the large
// parts of a workbook, so they are scanned with SAX callbacks rather than the pull reader.
class RowCollector final : public xml::ScanHandler {
 public:
  explicit RowCollector(const std::vector<std::string>& strings) : strings_(strings) {}

  void start(std::string_view n, const xml::Attributes& a) override {
    if (n == "row") {
      std::uint32_t number = 0;
      if (const auto ref = a.get("r")) std::from_chars(ref->data(), ref->data() + ref->size(), number);
      row_number_ = number > 0 ? number : row_number_ + 1;
      col_ = 0;
    } else if (n == "c") {
      const auto ref = a.get("r");
      const std::uint32_t c = ref ? column_of(*ref) : 0;
      col_ = c > 0 ? c : std::min(col_ + 1, kMaxColumns);
      type_.assign(a.get("t").value_or(""));
      value_.clear();
      has_value_ = false;
      in_cell_ = true;
    } else if (!in_cell_) {
      return;
    } else if (n == "v") {
      has_value_ = in_v_ = true;
    } else if (n == "is") {
      has_value_ = in_is_ = true;
    } else if (n == "t" && in_is_) {
      in_is_t_ = true;
    } else if (n == "rPh") {
      ++phonetic_;
    }
  }

  void end(std::string_view n) override {
    if (n == "v") {
      in_v_ = false;
    } else if (n == "t") {
      in_is_t_ = false;
    } else if (n == "is") {
      in_is_ = false;
    } else if (n == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (n == "c" && in_cell_) {
      in_cell_ = false;
      if (has_value_) {
        if (rows_.empty() || rows_.back().number != row_number_) rows_.push_back({row_number_, {}});
        rows_.back().cells.push_back({col_, cell_text(type_, value_, strings_)});
      }
    }
  }

  void text(std::string_view t) override {
    if (in_v_ || (in_is_t_ && phonetic_ == 0)) value_.append(t);
  }

  std::vector<Row> take() { return std::move(rows_); }

 private:
  const std::vector<std::string>& strings_;
  std::vector<Row> rows_;
  std::uint32_t row_number_ = 0, col_ = 0;
  bool in_cell_ = false, has_value_ = false, in_v_ = false, in_is_ = false, in_is_t_ = false;
  unsigned phonetic_ = 0;
  std::string type_, value_;
};

std::expected<std::vector<Row>, ExtractError> read_rows(std::string_view xml,
                                                        const std::vector<std::string>& strings) {
  RowCollector collector(strings);
  if (auto r = xml::scan(xml, collector); !r) return std::unexpected(std::move(r.error()));
  return collector.take();
}

void append_rows(std::string& out, const std::vector<Row>& rows) {
  std::uint32_t first_col = UINT32_MAX;
  for (const auto& row : rows) {
    for (const auto& c : row.cells) first_col = std::min(first_col, c.col);
  }
  for (const auto& row : rows) {
    // Fields from the range's first column to the row's last non-empty cell; cells may come in
    // any order in a damaged part, so the row is placed by column.
    std::uint32_t last = 0;
    for (const auto& c : row.cells) {
      if (!c.text.empty()) last = std::max(last, c.col);
    }
    if (last == 0) continue;
    std::vector<const std::string*> fields(last - first_col + 1, nullptr);
    for (const auto& c : row.cells) {
      if (c.col <= last) fields[c.col - first_col] = &c.text;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back('\t');
      if (fields[i] != nullptr) out.append(*fields[i]);
    }
    out.push_back('\n');
  }
}

}  // namespace

ExtractResult xlsx(std::string_view bytes) {
  auto package = office::open(bytes);
  if (!package) return std::unexpected(ExtractError::corrupt("Cannot detect file format"));
  auto workbook = office::read_entry(*package, "xl/workbook.xml");
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  if (!*workbook) return std::unexpected(ExtractError::corrupt("Cannot detect file format"));
  auto refs = sheet_refs(**workbook);
  if (!refs) return std::unexpected(std::move(refs.error()));
  auto map = office::rels(*package, "xl/_rels/workbook.xml.rels");
  if (!map) return std::unexpected(std::move(map.error()));
  auto strings = shared_strings(*package);
  if (!strings) return std::unexpected(std::move(strings.error()));

  std::string out;
  std::vector<headings::Heading> found;
  for (const auto& sheet : *refs) {
    auto rows = [&]() -> std::expected<std::vector<Row>, ExtractError> {
      const auto target = map->find(sheet.rel_id);
      if (target == map->end()) return std::unexpected(ExtractError::corrupt("工作表没有关系条目"));
      auto part = office::read_entry(*package, office::resolve("xl", target->second));
      if (!part) return std::unexpected(std::move(part.error()));
      if (!*part) return std::unexpected(ExtractError::corrupt("缺少工作表部件"));
      return read_rows(**part, *strings);
    }();
    if (!rows && office::is_expansion_error(rows.error())) return std::unexpected(std::move(rows.error()));
    if (!rows) {
      const auto* c = rows.error().as<ExtractError::Corrupt>();
      log::debug(kLogTarget, "sheet 读取失败，跳过",
                 {{"sheet", sheet.name}, {"err", c != nullptr ? c->message : rows.error().message()}});
      continue;
    }
    found.push_back({out.size(), 1, sheet.name});
    out.append(sheet.name);
    out.push_back('\n');
    append_rows(out, *rows);
    out.push_back('\n');
  }
  Content c;
  c.sections = headings::spans(std::move(found), out.size());
  c.text = std::move(out);
  c.mime = kMime;
  return c;
}

}  // namespace tavo_core::extract::sheet
