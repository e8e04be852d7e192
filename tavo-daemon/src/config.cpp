// Resolving the configuration record. See config.hpp for the precedence and the platform's
// folders; the file is parsed by toml++ and checked against the schema by hand, so a key of the
// wrong type or range fails the whole file with the reader's position.
#include "tavo_daemon/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "file_io.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_models/files.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/paths.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::config {

namespace fs = std::filesystem;

namespace {

// Builds one configuration record from environment variables, a TOML file and built-in defaults,
// and moves a data directory from its old name to its new one. Loading finds the home and data
// folders, reads the file into optional values, then settles each setting in turn, so an absent
// value falls through to the next source. A missing file counts as an empty one, while an
// unreadable or ill-typed file stops the load. The free functions for paths, numbers and flags
// hold no state and give an empty result where a source has nothing usable.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Callers that use this directly care about presence alone: a variable set to an empty string
// still counts as set. The pointer belongs to the environment, so it is copied into a path or
// string before it is kept.
const char* raw_env(const char* name) {
  return std::getenv(name);
}

// A text variable: present and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = raw_env(name);
  if (v == nullptr || !tavo_platform::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Malformed, out-of-range and unset all give nullopt, so a bad number in the environment falls
// back to the next source instead of failing the load.
std::optional<std::uint64_t> env_number(const char* name, std::uint64_t max = UINT64_MAX) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_number(*text, max);
}

Error parse_error(const fs::path& file, std::string inner) {
  return Error(std::move(inner)).context(fmt::format("解析 {}", file.string()));
}

std::string position(const toml::source_region& r) {
  return fmt::format("at line {} column {}", r.begin.line, r.begin.column);
}

// The schema check of one optional key.
struct FileReader {
  // Held by reference, so the path must outlive the reader.
  const fs::path& file;
  // Once set it stays: the getters then return nothing and fail() keeps the first message. The
  // order of the reads therefore decides which of several mistakes is reported.
  std::optional<Error> error;

  // value_exact does no conversion, so `enabled = 1` is not taken as a boolean and `port = 80.0`
  // is not taken as an integer. A missing key is no error, just an empty result.
  template <class T>
  std::optional<T> get(const toml::table& table, std::string_view key, std::string_view expected) {
    const toml::node* node = table.get(key);
    if (node == nullptr || error) return std::nullopt;
    if (auto v = node->value_exact<T>()) return v;
    fail(*node, fmt::format("invalid type: expected {} for key `{}`", expected, key));
    return std::nullopt;
  }
  // TOML integers are signed 64-bit, so the value is read as such and checked for a negative
  // before the cast; -1 would otherwise turn into a huge unsigned number.
  std::optional<std::uint64_t> integer(const toml::table& table, std::string_view key, std::int64_t max) {
    const toml::node* node = table.get(key);
    auto v = get<std::int64_t>(table, key, "an integer");
    if (!v) return std::nullopt;
    if (*v < 0 || *v > max) {
      // The node cannot be null here, because get() returned a value for the same key.
      fail(*node, fmt::format("invalid value: expected an integer from 0 to {} for key `{}`", max, key));
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(*v);
  }
  // One element that is not a string rejects the whole list, and the error points at that element,
  // not at the key. An empty array is a valid, present value.
  std::optional<std::vector<std::string>> strings(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr || error) return std::nullopt;
    const toml::array* arr = node->as_array();
    if (arr == nullptr) {
      fail(*node, fmt::format("invalid type: expected an array of strings for key `{}`", key));
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const toml::node& el : *arr) {
      auto s = el.value_exact<std::string>();
      if (!s) {
        fail(el, fmt::format("invalid type: expected an array of strings for key `{}`", key));
        return std::nullopt;
      }
      out.push_back(std::move(*s));
    }
    return out;
  }
  // A TOML string may hold an escaped NUL, but system calls end a path at the first one, so such a
  // path would silently name a different file.
  std::optional<std::string> path_text(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    auto s = get<std::string>(table, key, "a string");
    if (s && s->find('\0') != std::string::npos) {
      fail(*node, fmt::format("invalid value: a NUL byte in the path of key `{}`", key));
      return std::nullopt;
    }
    return s;
  }
  // Null means either that the table is absent or that an error is recorded; callers skip the
  // nested keys in both cases.
  const toml::table* subtable(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr || error) return nullptr;
    if (const toml::table* t = node->as_table()) return t;
    fail(*node, fmt::format("invalid type: expected a table for key `{}`", key));
    return nullptr;
  }
  void fail(const toml::node& node, std::string what) {
    if (!error) error = parse_error(file, fmt::format("{} {}", what, position(node.source())));
  }
};

// Each value is optional so that an absent key differs from an explicit false, 0 or empty list.
// `roots = []` thus yields no roots, whereas leaving the key out yields the home folder.
struct FileValues {
  std::optional<std::vector<std::string>> roots, sensitive;
  std::optional<std::string> sensitive_mode, mode, model, db, socket;
  std::optional<std::uint64_t> max_workers;
  std::optional<bool> bookmarks_enabled, fetch;
  std::optional<std::uint64_t> fetch_interval_ms, fetch_max_kb;
  std::optional<bool> http_enabled;
  std::optional<std::uint64_t> http_port;
};

std::expected<FileValues, Error> read_file_values(const fs::path& file) {
  auto text = read_small_file(file, kMaxFileBytes);
  if (!text) {
    // Only absence is forgiven. Any other read failure is reported, so that defaults do not
    // quietly replace settings the user did write.
    if (text.error() == std::errc::no_such_file_or_directory) return FileValues{};
    return std::unexpected(Error::system(text.error()).context(fmt::format("读取 {}", file.string())));
  }
  if (!tavo_platform::utf8::is_valid(*text))
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("读取 {}", file.string())));
  toml::table doc;
  try {
    doc = toml::parse(*text, file.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error(file, fmt::format("{} {}", e.description(), position(e.source()))));
  }
  // Only the keys of the top-level table are walked here, not those of nested tables.
  for (const auto& [key, node] : doc) {
    (void)node;
    if (key.str().find('\0') != std::string_view::npos)
      return std::unexpected(parse_error(file, "invalid key: a NUL byte in a key"));
  }
  FileReader r{file, {}};
  FileValues v;
  v.roots = r.strings(doc, "roots");
  v.sensitive = r.strings(doc, "sensitive");
  v.sensitive_mode = r.get<std::string>(doc, "sensitive_mode", "a string");
  v.mode = r.get<std::string>(doc, "mode", "a string");
  v.max_workers = r.integer(doc, "max_workers", INT64_MAX);
  v.model = r.get<std::string>(doc, "model", "a string");
  v.db = r.path_text(doc, "db");
  v.socket = r.path_text(doc, "socket");
  if (const toml::table* b = r.subtable(doc, "bookmarks")) {
    v.bookmarks_enabled = r.get<bool>(*b, "enabled", "a boolean");
    v.fetch = r.get<bool>(*b, "fetch", "a boolean");
    v.fetch_interval_ms = r.integer(*b, "fetch_interval_ms", INT64_MAX);
    v.fetch_max_kb = r.integer(*b, "fetch_max_kb", INT64_MAX);
  }
  if (const toml::table* h = r.subtable(doc, "http")) {
    v.http_enabled = r.get<bool>(*h, "enabled", "a boolean");
    v.http_port = r.integer(*h, "port", 65535);
  }
  // strings() checks types only, so the NUL rule for the two path lists is applied here. The nodes
  // are no longer at hand, hence an error without a position.
  for (const auto* list : {&v.roots, &v.sensitive}) {
    if (!*list) continue;
    for (const std::string& s : **list)
      if (s.find('\0') != std::string::npos && !r.error)
        r.error = parse_error(file, "invalid value: a NUL byte in a path");
  }
  // The single check after all the reads; it has to come before v is returned, since a failed read
  // leaves its field looking merely absent.
  if (r.error) return std::unexpected(std::move(*r.error));
  return v;
}

// A path that cannot be resolved, for example because it does not exist yet, is kept as written
// and not dropped.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Without the file system: "." and ".." resolved, no trailing separator.
fs::path lexical(const fs::path& p) {
  // Normalising "/a/b/../c/" gives "/a/c/", and the loop below then trims it to "/a/c". The size
  // test keeps the root "/" from becoming empty.
  fs::path n = p.lexically_normal();
  std::string s = n.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Comparison happens after symlinks are resolved, so two spellings of one existing folder collapse
// into one. The first occurrence wins and the order is kept; the scan is quadratic, which suits
// short lists.
std::vector<fs::path> canonical_unique(std::vector<fs::path> paths) {
  std::vector<fs::path> out;
  for (const fs::path& p : paths) {
    fs::path c = canonical_or(p);
    if (std::none_of(out.begin(), out.end(),
                     [&](const fs::path& o) { return tavo_platform::path::equal(o, c); }))
      out.push_back(std::move(c));
  }
  return out;
}

std::vector<fs::path> canonical_sensitive(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const fs::path& p : paths) out.push_back(sensitive_folder(p));
  return out;
}

// Half the hardware threads, held between 1 and 4: 1 thread gives 0 and is raised to 1, 6 give 3,
// 16 give 4. Zero means the count is unknown, and 2 is used.
std::uint64_t default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return std::clamp<std::uint64_t>(n / 2, 1, 4);
}

std::vector<fs::path> expand_all(const std::vector<std::string>& texts, const fs::path& home) {
  std::vector<fs::path> out;
  for (const std::string& t : texts) out.push_back(expand(t, home));
  return out;
}

// A relative value is ignored, as the XDG base directory rules require, and the caller falls back
// to .config under the home folder.
std::optional<fs::path> xdg_config_home() {
  const char* v = raw_env("XDG_CONFIG_HOME");
  if (v != nullptr && *v != '\0' && fs::path(v).is_absolute()) return fs::path(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  // One leading plus sign is accepted; "+" alone and "++1" are both rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests the bound before multiplying, so v * 10 + d can neither overflow nor pass max. With
    // max 65535, "65536" arrives here with v = 6553 and d = 6; (65535 - 6) / 10 is 6552, so it is
    // refused, while "65535" gives 6553 and passes. The subtraction needs max to be at least 9.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Advances i past the sequence it decodes, so seq is exactly the source bytes of this code
    // point. The `continue` statements in the switch go on with the outer loop.
    const char32_t cp = tavo_platform::utf8::next_code_point(text, i);
    const std::string_view seq = text.substr(start, i - start);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
        (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
        cp == 0xFEFF) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // The replacement character is encoded afresh instead of copying the source bytes, so the
      // output does not depend on what those bytes were.
      if (cp == tavo_platform::utf8::kReplacement) {
        tavo_platform::utf8::append(out, cp);
      } else {
        out += seq;
      }
    }
  }
  out += '"';
  return out;
}

// Unlike a root, a folder that cannot be resolved is still normalised as text, so "/x/../y/"
// becomes "/y" even when it does not exist.
fs::path sensitive_folder(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? lexical(p) : c;
}

std::optional<fs::path> home_dir() {
  const char* h = raw_env("HOME");
  // An empty HOME is treated like an unset one, and the user database is asked instead.
  if (h != nullptr && *h != '\0') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the fallback size. pw_dir points into this
  // buffer, so it is copied into a path before the buffer goes away.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only a null `found` tells that case
  // apart.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::expected<fs::path, Error> data_dir() {
  auto d = tavo_platform::data_folder();
  if (!d) return std::unexpected(Error("找不到系统数据目录"));
  return *d;
}

// Only "~" and a leading "~/" are expanded: with home /home/u, "~/notes" becomes /home/u/notes,
// while "~bob/x" stays a literal relative path.
fs::path expand(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

std::optional<bool> env_flag(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  // Any other text is a definite false, not an absent value: "TRUE" or an empty string overrides a
  // true in the file.
  return *v == "1" || *v == "on" || *v == "yes" || *v == "true";
}

// Splits at colons and skips empty pieces, so "/a::/b:" gives /a and /b. A variable that is set
// but empty gives an empty list, not nullopt, and so still overrides the file. No "~" is expanded
// here.
std::optional<std::vector<fs::path>> env_paths(const char* name) {
  const char* v = raw_env(name);
  if (v == nullptr) return std::nullopt;
  std::vector<fs::path> out;
  std::string_view rest(v);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    if (!piece.empty()) out.emplace_back(std::string(piece));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<Config, Error> Config::load() {
  auto home = home_dir();
  if (!home) return std::unexpected(Error("找不到 home 目录"));
  // Needed even when TAVO_CONFIG names the file, because the default database and socket paths
  // also build on it; without a data folder the load fails.
  const fs::path data = TAVO_TRY(data_dir());
  Config c;
  if (const char* p = raw_env("TAVO_CONFIG")) {
    c.config_path = fs::path(p);
  } else {
    c.config_path = data / "config.toml";
  }
  const FileValues f = TAVO_TRY(read_file_values(c.config_path));

  c.roots_from_env = raw_env("TAVO_ROOTS") != nullptr;
  // Records presence, not effect: a variable whose text is not valid UTF-8 is listed although its
  // value is then ignored.
  for (const char* name :
       {"TAVO_SENSITIVE", "TAVO_SENSITIVE_MODE", "TAVO_MODE", "TAVO_BOOKMARK_FETCH", "TAVO_MODEL"})
    if (raw_env(name) != nullptr) c.env_overrides.emplace_back(name);

  if (auto env = env_paths("TAVO_ROOTS")) {
    c.roots = std::move(*env);
  } else if (f.roots) {
    c.roots = expand_all(*f.roots, *home);
  } else {
    c.roots = {*home};
  }
  c.roots = canonical_unique(std::move(c.roots));

  if (auto env = env_paths("TAVO_SENSITIVE")) {
    c.sensitive = std::move(*env);
  } else if (f.sensitive) {
    c.sensitive = expand_all(*f.sensitive, *home);
  }
  c.sensitive = canonical_sensitive(c.sensitive);

  // Only the winning value is checked. With an unknown mode in the file and a valid one in the
  // environment, the load succeeds; the same holds for the scheduler mode and the model.
  const std::string smode = env_text("TAVO_SENSITIVE_MODE").value_or(f.sensitive_mode.value_or("outline"));
  if (smode == "outline") {
    c.sensitive_mode = SensitiveMode::Outline;
  } else if (smode == "deny") {
    c.sensitive_mode = SensitiveMode::Deny;
  } else {
    return std::unexpected(Error(fmt::format("未知敏感目录模式 {}（outline / deny）", debug_quote(smode))));
  }

  const std::string mode = env_text("TAVO_MODE").value_or(f.mode.value_or("balanced"));
  if (mode == "aggressive") {
    c.mode = tavo_ipc::SchedulerMode::Aggressive;
  } else if (mode == "balanced") {
    c.mode = tavo_ipc::SchedulerMode::Balanced;
  } else if (mode == "eco") {
    c.mode = tavo_ipc::SchedulerMode::Eco;
  } else {
    return std::unexpected(
        Error(fmt::format("未知调度模式 {}（aggressive / balanced / eco）", debug_quote(mode))));
  }

  const std::string model = env_text("TAVO_MODEL").value_or(f.model.value_or("e5-small"));
  std::optional<tavo_models::ModelSpec> spec;
  if (model == "e5-small") spec = tavo_models::files::model_by_id("multilingual-e5-small@v1");
  if (model == "bge-m3") spec = tavo_models::files::model_by_id("bge-m3@v1");
  // Reached for a name outside the two short ones, and also when the lookup of a known id yields
  // nothing.
  if (!spec)
    return std::unexpected(Error(fmt::format("未知语义模型 {}（bge-m3 / e5-small）", debug_quote(model))));
  c.model = std::move(*spec);

  if (auto n = env_number("TAVO_MAX_WORKERS")) {
    c.max_workers = *n;
  } else if (f.max_workers) {
    c.max_workers = *f.max_workers;
  } else {
    c.max_workers = default_workers();
  }

  if (const char* p = raw_env("TAVO_DB")) {
    c.db = fs::path(p);
  } else if (f.db) {
    c.db = expand(*f.db, *home);
  } else {
    c.db = data / "tavo.db";
  }
  if (const char* p = raw_env("TAVO_SOCKET")) {
    c.socket = fs::path(p);
  } else if (f.socket) {
    c.socket = expand(*f.socket, *home);
  } else {
    // The socket has its own platform default; the data folder serves only when there is none.
    c.socket = tavo_ipc::default_socket_path().value_or(data / "tavo.sock");
  }

  c.fetch.timeout = std::chrono::seconds(15);
  c.fetch.enabled = env_flag("TAVO_BOOKMARK_FETCH").value_or(f.fetch.value_or(false));
  if (f.fetch_interval_ms) {
    // Milliseconds beyond what a duration holds saturate.
    const std::uint64_t ms = std::min<std::uint64_t>(*f.fetch_interval_ms, INT64_MAX);
    c.fetch.interval = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  if (f.fetch_max_kb) {
    // Zero is raised to 1 KB. The conversion to bytes saturates, since the file accepts values up
    // to INT64_MAX and that times 1024 would wrap; 512 gives 524288.
    const std::uint64_t kb = std::max<std::uint64_t>(*f.fetch_max_kb, 1);
    c.fetch.max_body = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
  }
  c.bookmarks = env_flag("TAVO_BOOKMARKS").value_or(f.bookmarks_enabled.value_or(true));
  if (const char* p = raw_env("TAVO_LIBRARY_DIR")) {
    c.library_dir = fs::path(p);
  } else {
    c.library_dir = xdg_config_home().value_or(*home / ".config");
  }
  // With HTTP off, http_port is left untouched, whatever port is configured.
  if (env_flag("TAVO_HTTP").value_or(f.http_enabled.value_or(false))) {
    // A port such as 70000 is refused here and the file's port, or else the default, is used. Both
    // sources are capped at 65535, so the casts lose nothing.
    if (auto p = env_number("TAVO_HTTP_PORT", 65535)) {
      c.http_port = static_cast<std::uint16_t>(*p);
    } else {
      c.http_port = static_cast<std::uint16_t>(f.http_port.value_or(7739));
    }
  }
  c.models_dir = tavo_models::files::default_models_dir();
  // Stays empty when unset or malformed, which keeps "no value" distinct from 0; the next setting
  // folds both into 0.
  c.idle_secs = env_number("TAVO_IDLE_SECS");
  c.hold_reconcile_ms = env_number("TAVO_HOLD_RECONCILE_MS").value_or(0);
  return c;
}

// Both the database and the socket must be at their defaults. When the platform offers no default
// socket path the answer is false, even if load() fell back to the data folder.
bool Config::is_default_location() const {
  auto data = data_dir();
  if (!data) return false;
  if (!tavo_platform::path::equal(db, *data / "tavo.db")) return false;
  auto sock = tavo_ipc::default_socket_path();
  return sock && tavo_platform::path::equal(socket, *sock);
}

std::expected<fs::path, Error> migrate_legacy_data_dir(const fs::path& base) {
  const fs::path fresh = base / "Sorvanta";
  const fs::path old = base / "Tavo";
  std::error_code ec;
  // An existing entry of any kind at the new name wins, and the old folder is then left alone, not
  // merged. The check comes first because rename may replace an empty directory.
  if (fs::symlink_status(fresh, ec).type() != fs::file_type::not_found && !ec) return fresh;
  // symlink_status does not follow links, so an old name that is a symlink is not moved. The new
  // path is returned even if neither folder exists; nothing is created here.
  if (!fs::is_directory(fs::symlink_status(old, ec))) return fresh;
  fs::rename(old, fresh, ec);
  if (!ec) {
    tavo_platform::log::info("tavo_daemon::config", "数据目录已迁移",
                             {{"from", old.string()}, {"to", fresh.string()}});
    return fresh;
  }
  // The rename may have failed because another process moved the folder first, so the new name is
  // looked at again. A separate error code keeps the rename's own error for the report.
  std::error_code ec2;
  if (fs::symlink_status(fresh, ec2).type() != fs::file_type::not_found && !ec2) return fresh;
  return std::unexpected(
      Error::system(ec).context(fmt::format("把 {} 挪到 {}", old.string(), fresh.string())));
}

std::expected<fs::path, Error> migrate_default_data_dir() {
  auto data = tavo_platform::data_folder();
  if (!data) return std::unexpected(Error("找不到系统数据目录"));
  // Only the parent of the data folder is used; its last component does not affect which names are
  // tried.
  return migrate_legacy_data_dir(data->parent_path());
}

}  // namespace tavo_daemon::config
