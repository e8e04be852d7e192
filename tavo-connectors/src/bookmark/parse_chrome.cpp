// Chrome and Edge bookmark files (JSON).
#include <charconv>
#include <nlohmann/json.hpp>

#include "bookmark/parse_core.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::parse {

namespace {

using Json = nlohmann::json;

// The JSON reader builds the whole document before the walk can bound the folder depth, so an
// absurdly nested document is refused before it is read. A folder takes two JSON levels (its
// object and its "children" array) below the two top levels.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxFolderDepth + 8;

// Counts brackets outside strings in one pass without recursion. It does not check that they
// match, since the JSON reader does; a depth equal to `limit` still passes.
bool nesting_within(std::string_view s, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and expose brackets inside
      // it to the count.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored; the unsigned counter would otherwise wrap
      // round and exceed the limit.
      --depth;
    }
  }
  return true;
}

// Walks one node; false when folders nest deeper than allowed.
bool walk_chrome(const Json& node, std::vector<std::string>& folder, std::vector<Bookmark>& out) {
  // Nodes of an unusable shape are skipped with true so that their siblings are still read; false
  // is kept for excess depth and stops the whole walk.
  if (!node.is_object()) return true;
  auto type = node.find("type");
  if (type == node.end() || !type->is_string()) return true;
  auto name_it = node.find("name");
  std::string name =
      name_it != node.end() && name_it->is_string() ? name_it->get<std::string>() : std::string();
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "url") {
    auto url = node.find("url");
    if (url == node.end() || !url->is_string()) return true;
    std::optional<std::int64_t> date;
    auto d = node.find("date_added");
    if (d != node.end() && d->is_string()) date = chrome_date(d->get_ref<const std::string&>());
    const std::string& address = url->get_ref<const std::string&>();
    out.push_back(Bookmark{date, address, name.empty() ? address : name, folder});
  } else if (kind == "folder") {
    // Tested before the push, so the path holds at most kMaxFolderDepth names. A root of type
    // "folder" counts as one, and so does a folder without a name.
    if (folder.size() >= kMaxFolderDepth) return false;
    folder.push_back(std::move(name));
    auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      for (const Json& child : *children) {
        if (!walk_chrome(child, folder, out)) return false;
      }
    }
    folder.pop_back();
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> chrome_date(std::string_view text) {
  std::int64_t raw = 0;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so the plus is removed first. "+-5" is refused
  // here, as it would otherwise be read as -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), raw);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Shifts the count from 1601 to 1970: "13000000000000000" gives 13000000000 - 11644473600 =
  // 1355526400. The text "0" gives a negative number and so no date, as does the epoch itself.
  std::int64_t seconds = raw / 1'000'000 - 11'644'473'600;
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

std::optional<std::string> chrome_into(std::string_view bytes, std::vector<Bookmark>& out) {
  if (!nesting_within(bytes, kMaxJsonDepth)) return "嵌套超过 " + std::to_string(kMaxFolderDepth) + " 层";
  Json doc;
  try {
    // The JSON reader throws on invalid UTF-8, so the bytes are repaired first and one bad name
    // does not cost the whole file.
    doc = Json::parse(tavo_platform::utf8::to_lossy(bytes));
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
  if (!doc.is_object()) return "缺少 roots";
  auto roots = doc.find("roots");
  if (roots == doc.end() || !roots->is_object()) return "缺少 roots";
  // Pointers into `doc`, which must outlive the walk. The three named roots come first in fixed
  // order, and the loop over the rest leaves them out so that they are not walked twice.
  std::vector<const Json*> order;
  for (const char* first : {"bookmark_bar", "other", "synced"}) {
    auto it = roots->find(first);
    if (it != roots->end()) order.push_back(&*it);
  }
  for (auto it = roots->begin(); it != roots->end(); ++it) {  // ascending key order
    if (it.key() != "bookmark_bar" && it.key() != "other" && it.key() != "synced")
      order.push_back(&it.value());
  }
  for (const Json* root : order) {
    if (!root->is_object()) continue;
    std::vector<std::string> folder;
    if (!walk_chrome(*root, folder, out)) {
      // Bookmarks gathered before the failure are removed, so an error does not come with a
      // partial list.
      out.clear();
      return "书签文件夹嵌套超过 " + std::to_string(kMaxFolderDepth) + " 层";
    }
  }
  return std::nullopt;
}

}  // namespace tavo_connectors::bookmark::parse
