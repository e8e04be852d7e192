// Where the log goes. The file sink writes whole lines with one write(2) each under its lock, to
// a descriptor opened for appending, so a rotation (which empties the file in place) never
// leaves a hole and lines of different threads never interleave.
#include "tavo_daemon/logging.hpp"

#include <errno.h>
#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "file_io.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
using tavo_platform::log::Level;

namespace {

// Decides which log records pass and where they are written. Start-up enters through
// init_daemon_logging: with a terminal on stderr it takes the coloured stderr sink, otherwise it
// opens a file beside the database and falls back to stderr if that fails. Both routes apply the
// filter from TAVO_LOG before they install their sink. Rotation works on the path alone, copying
// the file and then emptying it, so the descriptor held by the sink stays valid and needs no
// reopening.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

std::optional<Level> level_word(std::string_view w) {
  if (w == "trace") return Level::trace;
  if (w == "debug") return Level::debug;
  if (w == "info") return Level::info;
  if (w == "warn") return Level::warn;
  if (w == "error") return Level::err;
  if (w == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty name fails. The cast matters because isalnum is undefined for negative values, which a
// plain char holds for non-ASCII bytes where char is signed.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of fd; the destructor closes it, so the caller must not.
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  // base_sink calls this with its mutex held. The loop finishes a short write and repeats one cut
  // off by a signal; on another error the rest of the record is dropped and the logging caller is
  // not told.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Records go straight to write(2), so nothing is held back here to flush.
  void flush_() override {}

 private:
  int fd_;
};

std::unique_ptr<spdlog::formatter> utc_formatter() {
  // The pattern ends its time with a literal Z, so the formatter has to be told to use UTC;
  // spdlog's default is local time.
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

void install_stderr() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR counts when it is set and not empty; set to nothing, it leaves the sink's own choice
  // of colour.
  if (no_color != nullptr && *no_color != '\0') sink->set_color_mode(spdlog::color_mode::never);
  sink->set_formatter(utc_formatter());
  tavo_platform::log::set_sink(sink);
}

}  // namespace

// Reads a comma-separated list. "info, ort=warn,tavo_ipc" gives level info, ort at warn and
// tavo_ipc at trace. Empty pieces are skipped, but one malformed piece rejects the whole text, and
// so does a text with no pieces at all. Of several bare levels the last one wins.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view d = trim(text.substr(0, comma));
    if (!d.empty()) {
      const std::size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        // Level words are tried before target names, so a target called "debug" can be given only
        // in the form with '='.
        if (auto l = level_word(d)) {
          f.level = *l;
        } else if (valid_target(d)) {
          f.targets.emplace_back(std::string(d), Level::trace);  // a bare target: everything of it
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(d.substr(0, eq));
        auto l = level_word(trim(d.substr(eq + 1)));
        if (!l || !valid_target(target)) return std::nullopt;
        f.targets.emplace_back(std::string(target), *l);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

LogFilter env_log_filter() {
  const char* v = std::getenv("TAVO_LOG");
  if (v != nullptr && tavo_platform::utf8::is_valid(v)) {
    if (auto f = parse_log_filter(v)) return *f;
  }
  // Reached when TAVO_LOG is unset, is not UTF-8 or does not parse. A variable that parses
  // replaces this default whole, so the ort entry is then gone unless the text names it.
  LogFilter f;
  f.targets.emplace_back("ort", Level::warn);
  return f;
}

void apply_log_filter(const LogFilter& filter) {
  // Target levels are cleared first; otherwise those of an earlier filter would outlive it
  // wherever the new one does not name the same target.
  tavo_platform::log::reset_target_levels();
  tavo_platform::log::set_level(filter.level);
  for (const auto& [target, level] : filter.targets) tavo_platform::log::set_target_level(target, level);
}

void init_logging() {
  apply_log_filter(env_log_filter());
  install_stderr();
}

fs::path log_path_for_db(const fs::path& db) {
  const fs::path parent = db.parent_path();
  // A bare "index.db" has an empty parent and gives "zirividud.log" in the working directory;
  // "/data/index.db" gives "/data/zirividud.log".
  return parent.empty() ? fs::path("zirividud.log") : parent / "zirividud.log";
}

fs::path log_path(const config::Config& config) {
  return log_path_for_db(config.db);
}

void init_daemon_logging(const config::Config& config) {
  if (::isatty(STDERR_FILENO)) {
    init_logging();
    return;
  }
  // Runs before any sink is installed, so a failure is written directly to descriptor 2. It does
  // not stop the start.
  if (config.is_default_location()) {
    if (auto m = config::migrate_default_data_dir(); !m) {
      const std::string line = "zirividud：迁移数据目录失败：" + m.error().full() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  const fs::path path = log_path(config);
  std::expected<int, std::error_code> fd = std::unexpected(std::error_code());
  if (auto ec = create_private_dirs(path.parent_path())) {
    fd = std::unexpected(ec);
  } else {
    fd = open_append(path, 0600);
  }
  if (!fd) {
    // The stderr sink has to be in place before the warning below, or the warning would not reach
    // it.
    init_logging();
    tavo_platform::log::warn(
        "tavo_daemon", fmt::format("打不开日志文件，改写 stderr：{}", Error::system(fd.error()).message()),
        {{"path", path.string()}});
    return;
  }
  apply_log_filter(env_log_filter());
  // From here the sink owns the descriptor.
  auto sink = std::make_shared<FdSink>(*fd);
  sink->set_formatter(utc_formatter());
  tavo_platform::log::set_sink(sink);
}

// Returns false when the file is missing or no larger than limit (a size equal to limit stays),
// true once it has been copied and emptied. A failed copy leaves the log itself untouched.
std::expected<bool, std::error_code> rotate_log(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test below.
  // O_NOFOLLOW on the later opens holds to the same rule if the name changes in between.
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return false;

  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(last_error());
  // The copy is made new: whatever was at its name (an older copy, a link planted there) goes.
  fs::path copy = path;
  // += appends to the file name, giving "zirividud.log.1"; the / operator would make a child path.
  copy += ".1";
  if (::unlink(copy.c_str()) < 0 && errno != ENOENT) {
    auto e = last_error();
    ::close(in);
    return std::unexpected(e);
  }
  // O_EXCL makes the open fail if something has taken the name again since the unlink.
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    auto e = last_error();
    ::close(in);
    return std::unexpected(e);
  }
  char buf[65536];
  std::error_code failed;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = last_error();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failed = last_error();
        break;
      }
      done += w;
    }
    // The break inside the write loop leaves that loop alone; this one ends the copy.
    if (failed) break;
  }
  ::close(in);
  ::fchmod(out, 0600);
  ::close(out);
  // The log is cut only after the copy succeeded, so an error on the way does not cost its
  // contents.
  if (failed) return std::unexpected(failed);
  const int cut = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (cut < 0) return std::unexpected(last_error());
  const int rc = ::ftruncate(cut, 0);
  // The error is picked up before close, which may overwrite errno.
  const auto e = last_error();
  ::close(cut);
  if (rc < 0) return std::unexpected(e);
  return true;
}

void rotate_own_log(const fs::path& db) {
  if (auto r = rotate_log(log_path_for_db(db), LOG_LIMIT); !r)
    tavo_platform::log::warn("tavo_daemon",
                             fmt::format("轮转日志失败：{}", Error::system(r.error()).message()));
}

}  // namespace tavo_daemon
