// Rewriting single keys of config.toml.
//
// toml++ parses the file and tells where each value stands (line and column, code points, end
// exclusive); the edit is a splice of the original bytes at those places, so every other byte
// (comments, blank lines, spacing, key order, quoting) comes back unchanged. The result is parsed
// again before it is written: an edit that would leave the file unreadable is an error, never a
// broken file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.hpp"
#include "tavo_daemon/config.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::config {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxFileBytes = 1 << 20;

std::string quote(std::string_view raw) {
  const std::string text = tavo_platform::utf8::to_lossy(raw);
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string path_array(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += quote(paths[i].native());
  }
  out += "]";
  return out;
}

// Byte offsets of the document's lines, and the conversion of toml++ positions.
class Text {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i)
      if (text_[i] == '\n') starts_.push_back(i + 1);
  }
  const std::string& str() const { return text_; }
  // The byte offset of (line, column), both from 1, columns in code points.
  std::size_t offset(const toml::source_position& p) const {
    if (p.line == 0 || p.line > starts_.size()) return text_.size();
    std::size_t i = starts_[p.line - 1];
    for (std::uint32_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col)
      (void)tavo_platform::utf8::next_code_point(text_, i);
    return i;
  }
  // The offset of the line break that ends the line holding `at` (or the end of the text).
  std::size_t line_end(std::size_t at) const {
    const std::size_t nl = text_.find('\n', at);
    return nl == std::string::npos ? text_.size() : nl;
  }
  // Just past the line break that ends the line holding `at`.
  std::size_t next_line(std::size_t at) const {
    const std::size_t end = line_end(at);
    return end == text_.size() ? end : end + 1;
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

struct Edit {
  std::size_t from = 0, to = 0;
  std::string with;
};

// The line's text up to its break, without a carriage return.
bool blank_or_comment(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    return c == '#';
  }
  return true;
}

bool is_header_table(const Text& text, const toml::node& node) {
  const std::size_t at = text.offset(node.source().begin);
  return at < text.str().size() && text.str()[at] == '[' && node.is_table() && !node.as_table()->is_inline();
}

class Editor {
 public:
  Editor(Text text, toml::table doc, fs::path path)
      : text_(std::move(text)), doc_(std::move(doc)), path_(std::move(path)) {}

  // A top-level key = value.
  std::expected<void, Error> set_top(std::string_view key, std::string value) {
    if (const toml::node* node = doc_.get(key)) {
      if (is_header_table(text_, *node) ||
          (!node->is_value() && !node->is_array() && !node->as_table()->is_inline()))
        return std::unexpected(bad(fmt::format("key `{}` is a table", key)));
      replace_value_to_line_end(*node, std::move(value));
      return {};
    }
    const std::size_t at = top_insert_point();
    edits_.push_back({at, at, fmt::format("{} = {}\n", key, value)});
    return {};
  }

  // "fetch" in the table "bookmarks".
  std::expected<void, Error> set_bookmarks_fetch(bool on) {
    const std::string value = on ? "true" : "false";
    const toml::node* node = doc_.get("bookmarks");
    if (node == nullptr) {
      const std::size_t at = document_end();
      std::string block = (at > 0 && text_.str()[at - 1] != '\n') ? "\n" : "";
      if (at > 0 || !edits_.empty()) block += "\n";  // a blank line ahead of the new table
      block += fmt::format("[bookmarks]\nfetch = {}\n", value);
      edits_.push_back({at, at, std::move(block)});
      return {};
    }
    const toml::table* table = node->as_table();
    if (table == nullptr) {  // a value that is no table becomes one
      replace_value_to_line_end(*node, fmt::format("{{ fetch = {} }}", value));
      return {};
    }
    if (const toml::node* fetch = table->get("fetch")) {
      if (fetch->is_table()) return std::unexpected(bad("key `bookmarks.fetch` is a table"));
      if (table->is_inline()) {
        replace_range(*fetch, value);
      } else {
        replace_value_to_line_end(*fetch, value);
      }
      return {};
    }
    if (table->is_inline()) {
      const std::size_t end = text_.offset(table->source().end);  // just past "}"
      std::size_t close = end - 1;
      std::size_t before = close;
      while (before > 0 && (text_.str()[before - 1] == ' ' || text_.str()[before - 1] == '\t')) --before;
      const bool empty = text_.str()[before - 1] == '{';
      edits_.push_back(
          {before, close, empty ? fmt::format(" fetch = {} ", value) : fmt::format(", fetch = {} ", value)});
      return {};
    }
    // After the table's last key (or its header); dotted keys get the dotted form.
    std::size_t last = text_.offset(table->source().begin);
    for (const auto& [k, v] : *table) {
      (void)k;
      last = std::max(last, text_.offset(v.source().end));
    }
    const std::size_t at = text_.next_line(last);
    const std::string prefix = is_header_table(text_, *node) ? "" : "bookmarks.";
    std::string line =
        (at == text_.str().size() && !text_.str().empty() && text_.str().back() != '\n') ? "\n" : "";
    line += fmt::format("{}fetch = {}\n", prefix, value);
    edits_.push_back({at, at, std::move(line)});
    return {};
  }

  std::expected<std::string, Error> render() {
    // From the end backwards; at one place the later edit first, so inserts keep their order.
    std::vector<std::size_t> order(edits_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return edits_[a].from != edits_[b].from ? edits_[a].from > edits_[b].from : a > b;
    });
    std::string out = text_.str();
    for (std::size_t i : order) out.replace(edits_[i].from, edits_[i].to - edits_[i].from, edits_[i].with);
    try {
      (void)toml::parse(out, path_.string());
    } catch (const toml::parse_error& e) {
      return std::unexpected(bad(fmt::format("the rewritten file would not read: {}", e.description())));
    }
    return out;
  }

 private:
  Error bad(std::string what) const {
    return Error(std::move(what)).context(fmt::format("解析 {}", path_.string()));
  }

  void replace_range(const toml::node& node, std::string value) {
    edits_.push_back({text_.offset(node.source().begin), text_.offset(node.source().end), std::move(value)});
  }
  // The value and whatever follows it on its (last) line: a comment there goes with it.
  void replace_value_to_line_end(const toml::node& node, std::string value) {
    const std::size_t from = text_.offset(node.source().begin);
    std::size_t to = text_.line_end(text_.offset(node.source().end));
    if (to > from && text_.str()[to - 1] == '\r') --to;
    edits_.push_back({from, to, std::move(value)});
  }

  // After the line of the last top-level key; else ahead of the first table; else at the end.
  std::size_t top_insert_point() {
    std::optional<std::size_t> last_key, first_table;
    for (const auto& [k, v] : doc_) {
      if (is_header_table(text_, v) || v.is_array_of_tables()) {
        const std::size_t at = line_start(text_.offset(v.source().begin));
        first_table = first_table ? std::min(*first_table, at) : at;
      } else {
        const std::size_t end = text_.offset(v.source().end);
        last_key = last_key ? std::max(*last_key, end) : end;
        (void)k;
      }
    }
    if (last_key && (!first_table || *last_key < *first_table)) {
      const std::size_t at = text_.next_line(*last_key);
      return at == text_.str().size() ? ensure_line_end() : at;
    }
    if (first_table) return *first_table;
    return ensure_line_end();
  }
  std::size_t line_start(std::size_t at) const {
    const std::size_t nl = text_.str().rfind('\n', at == 0 ? 0 : at - 1);
    return (at == 0 || nl == std::string::npos) ? 0 : nl + 1;
  }
  // The end of the last line that is neither blank nor a comment.
  std::size_t document_end() const {
    const std::string& s = text_.str();
    std::size_t end = 0, pos = 0;
    while (pos < s.size()) {
      const std::size_t nl = text_.line_end(pos);
      if (!blank_or_comment(std::string_view(s).substr(pos, nl - pos))) end = nl == s.size() ? nl : nl + 1;
      pos = nl + 1;
    }
    return end;
  }
  std::size_t ensure_line_end() {
    const std::string& s = text_.str();
    if (!s.empty() && s.back() != '\n') {
      edits_.push_back({s.size(), s.size(), "\n"});
    }
    return s.size();
  }

  Text text_;
  toml::table doc_;
  fs::path path_;
  std::vector<Edit> edits_;
};

std::expected<Editor, Error> open_editor(const fs::path& path) {
  std::string text;
  if (auto read = read_small_file(path, kMaxFileBytes)) {
    text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error::system(read.error()).context(fmt::format("读取 {}", path.string())));
  }
  if (!tavo_platform::utf8::is_valid(text))
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("读取 {}", path.string())));
  try {
    toml::table doc = toml::parse(text, path.string());
    return Editor(Text(std::move(text)), std::move(doc), path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(fmt::format("{} at line {} column {}", e.description(),
                                             e.source().begin.line, e.source().begin.column))
                               .context(fmt::format("解析 {}", path.string())));
  }
}

std::expected<void, Error> replace_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    if (auto ec = create_private_dirs(path.parent_path())) return std::unexpected(Error::system(ec));
  }
  fs::path temp = path;
  temp.replace_extension("toml.new");
  const auto write_error = [&](std::error_code ec) {
    return std::unexpected(Error::system(ec).context(fmt::format("写入 {}", temp.string())));
  };
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // A leftover (or a planted link) at the temporary name goes; the new file is ours alone.
  if (::unlink(temp.c_str()) < 0 && errno != ENOENT) return write_error(last_error());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_error(last_error());
  std::error_code failed;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = last_error();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!failed && ::fchmod(fd, mode) < 0) failed = last_error();
  if (!failed && ::fsync(fd) < 0) failed = last_error();
  ::close(fd);
  if (failed) return write_error(failed);
  if (::rename(temp.c_str(), path.c_str()) < 0) return std::unexpected(Error::system(last_error()));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<void, Error> write_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  Editor editor = TAVO_TRY(open_editor(path));
  TAVO_TRY(editor.set_top("roots", path_array(roots)));
  const std::string text = TAVO_TRY(editor.render());
  return replace_file(path, text);
}

std::expected<void, Error> write_settings(const fs::path& path, const SettingsWrite& s) {
  Editor editor = TAVO_TRY(open_editor(path));
  TAVO_TRY(editor.set_top("sensitive", path_array(s.sensitive)));
  TAVO_TRY(editor.set_top("sensitive_mode", quote(s.sensitive_mode)));
  TAVO_TRY(editor.set_top("mode", quote(s.mode)));
  TAVO_TRY(editor.set_top("model", quote(s.model)));
  TAVO_TRY(editor.set_bookmarks_fetch(s.fetch));
  const std::string text = TAVO_TRY(editor.render());
  return replace_file(path, text);
}

}  // namespace tavo_daemon::config
