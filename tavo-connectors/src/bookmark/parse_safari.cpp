// Safari's bookmark property list, read with libplist.
//
// libplist 2.2 reports no error text (a failed read is just a null root) and hands dates out as
// 32-bit seconds since 2001 while it holds them as 64-bit. A date the 32-bit form cannot hold
// would come back wrapped around, so each date is also read from its XML rendering (which
// libplist writes from the 64-bit value) and kept only when both agree.
//
// libplist's readers recurse once per nesting level and overflow the stack on deeply nested
// files, so the nesting is measured first (over the XML tags, or over the binary object table)
// and a file nested beyond what the walk accepts never reaches libplist.
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "bookmark/parse_core.hpp"

namespace tavo_connectors::bookmark::parse {

namespace {

constexpr std::int64_t kMacEpoch = 978'307'200;  // 2001-01-01T00:00:00Z in Unix seconds

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  return p ? std::string(p, len) : std::string();
}
bool is_string(plist_t node) {
  return node && plist_get_node_type(node) == PLIST_STRING;
}
plist_t dict_item(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date as libplist renders it in XML ("<date>YYYY-MM-DDTHH:MM:SSZ</date>"), in Unix seconds.
std::optional<std::int64_t> date_from_xml(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  if (!xml) return std::nullopt;
  std::string text(xml, len);
  std::free(xml);
  auto open = text.find("<date>");
  if (open == std::string::npos) return std::nullopt;
  const char* s = text.c_str() + open + 6;
  int y, mo, d, h, mi, sec;
  char z = 0;
  if (std::sscanf(s, "%5d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7 || z != 'Z') {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
         mi * 60 + sec;
}

std::optional<std::int64_t> safari_date(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  std::int64_t unix_seconds = static_cast<std::int64_t>(sec) + kMacEpoch;
  auto full = date_from_xml(node);
  if (!full || *full != unix_seconds) return std::nullopt;  // wrapped, NaN or unreadable
  // Fractions are dropped: a time before the epoch is no date even when only a fraction before.
  if (unix_seconds < 0 || (unix_seconds == 0 && usec < 0)) return std::nullopt;
  return unix_seconds;
}

constexpr std::size_t kMaxPlistDepth = 2 * kMaxFolderDepth + 8;

bool xml_nesting_within(std::string_view s, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view tag = s.substr(i + 1, 7);
    bool open = tag.starts_with("dict>") || tag.starts_with("array>") || tag.starts_with("dict ") ||
                tag.starts_with("array ");
    bool close = tag.starts_with("/dict") || tag.starts_with("/array");
    if (open && ++depth > limit) return false;
    if (close && depth > 0) --depth;
  }
  return true;
}

std::uint64_t read_be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// The depth of a binary property list's container graph, measured without recursion; false for a
// deeper or cyclic graph. Malformed tables pass: libplist refuses them itself.
bool binary_nesting_within(std::string_view s, std::size_t limit) {
  if (s.size() < 8 + 32) return true;
  std::size_t t = s.size() - 32;
  std::size_t offset_size = static_cast<unsigned char>(s[t + 6]),
              ref_size = static_cast<unsigned char>(s[t + 7]);
  std::uint64_t count = read_be(s, t + 8, 8), top = read_be(s, t + 16, 8), table = read_be(s, t + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || top >= count || table > t ||
      count > (t - table) / offset_size) {
    return true;
  }
  // The references of container `obj`, or none when it is no container or does not fit the file.
  auto children = [&](std::uint64_t obj, std::vector<std::uint64_t>& refs) {
    refs.clear();
    std::uint64_t at = read_be(s, table + obj * offset_size, offset_size);
    if (at >= t) return;
    unsigned char marker = static_cast<unsigned char>(s[at]);
    unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return;
    std::uint64_t n = marker & 0xF, pos = at + 1;
    if (n == 0xF) {
      if (pos >= t) return;
      unsigned char int_marker = static_cast<unsigned char>(s[pos]);
      std::size_t width = std::size_t{1} << (int_marker & 0xF);
      if ((int_marker >> 4) != 1 || width > 8 || pos + 1 + width > t) return;
      n = read_be(s, pos + 1, width);
      pos += 1 + width;
    }
    if (kind == 0xD) n *= 2;
    if (n > (t - pos) / ref_size) return;
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t r = read_be(s, pos + k * ref_size, ref_size);
      if (r < count) refs.push_back(r);
    }
  };
  // Longest path by iterative depth-first search with memoised heights; 0 = unseen, 1 = on the
  // current path, else height + 2.
  std::vector<std::uint64_t> state(count, 0);
  struct Frame {
    std::uint64_t obj;
    std::vector<std::uint64_t> refs;
    std::size_t next = 0;
    std::uint64_t height = 1;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{top, {}, 0, 1});
  children(top, stack.back().refs);
  state[top] = 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.refs.size()) {
      std::uint64_t c = f.refs[f.next++];
      if (state[c] == 1) return false;  // a cycle
      if (state[c] > 1) {
        f.height = std::max(f.height, state[c] - 2 + 1);
        continue;
      }
      if (stack.size() >= limit) return false;
      state[c] = 1;
      Frame child{c, {}, 0, 1};
      children(c, child.refs);
      stack.push_back(std::move(child));
      continue;
    }
    std::uint64_t h = f.height;
    state[f.obj] = h + 2;
    stack.pop_back();
    if (!stack.empty()) stack.back().height = std::max(stack.back().height, h + 1);
  }
  return true;
}

std::string_view shown_title(std::string_view title) {
  if (title == "BookmarksBar") return "收藏栏";
  if (title == "BookmarksMenu") return "书签菜单";
  if (title == "com.apple.ReadingList") return "阅读列表";
  return title;
}

bool walk_safari(plist_t node, std::vector<std::string>& folder, std::vector<Bookmark>& out,
                 std::size_t depth) {
  if (!node || plist_get_node_type(node) != PLIST_DICT) return true;
  plist_t type_node = plist_dict_get_item(node, "WebBookmarkType");
  if (!is_string(type_node)) return true;
  std::string type = string_of(type_node);
  if (type == "WebBookmarkTypeList") {
    if (depth >= kMaxFolderDepth) return false;
    std::string title = string_of(plist_dict_get_item(node, "Title"));
    bool pushed = !title.empty();
    if (pushed) folder.emplace_back(shown_title(title));
    plist_t children = plist_dict_get_item(node, "Children");
    if (children && plist_get_node_type(children) == PLIST_ARRAY) {
      uint32_t n = plist_array_get_size(children);
      for (uint32_t i = 0; i < n; ++i) {
        if (!walk_safari(plist_array_get_item(children, i), folder, out, depth + 1)) return false;
      }
    }
    if (pushed) folder.pop_back();
  } else if (type == "WebBookmarkTypeLeaf") {
    plist_t url = plist_dict_get_item(node, "URLString");
    if (!is_string(url)) return true;
    std::string address = string_of(url);
    std::string title = string_of(dict_item(plist_dict_get_item(node, "URIDictionary"), "title"));
    auto date = safari_date(dict_item(plist_dict_get_item(node, "ReadingList"), "DateAdded"));
    out.push_back(Bookmark{date, address, title.empty() ? address : title, folder});
  }
  return true;
}

}  // namespace

std::optional<std::string> safari_into(std::string_view bytes, std::vector<Bookmark>& out) {
  if (bytes.size() > UINT32_MAX) return "文件过大";
  bool binary = bytes.starts_with("bplist00");
  if (!(binary ? binary_nesting_within(bytes, kMaxPlistDepth) : xml_nesting_within(bytes, kMaxPlistDepth))) {
    return "嵌套超过 " + std::to_string(kMaxFolderDepth) + " 层或含有循环引用";
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return "不是有效的属性列表（二进制或 XML）";
  if (plist_get_node_type(root.get()) != PLIST_DICT) return "根节点不是字典";
  std::vector<std::string> folder;
  if (!walk_safari(root.get(), folder, out, 0)) {
    out.clear();
    return "书签文件夹嵌套超过 " + std::to_string(kMaxFolderDepth) + " 层";
  }
  return std::nullopt;
}

}  // namespace tavo_connectors::bookmark::parse
