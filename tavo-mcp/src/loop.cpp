// The message loop on two descriptors: lines in, replies out, one after another.
//
// Lines are read with plain read(2) into one buffer: a line may be up to MAX_LINE bytes; a
// longer one is skipped up to its line end without being kept and answered with a parse error.
// A line that is not UTF-8, a read error or the end of input ends the loop silently. A failed
// write (standard output closed) loses that reply and nothing else.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tavo_mcp/server.hpp"
#include "tavo_platform/utf8.hpp"
#include "text.hpp"

namespace tavo_mcp {

namespace {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Got { Line, TooLong, End };

  // The next line without "\n" (and without a "\r" before it).
  Got next(std::string& line) {
    bool overflow = false;
    line.clear();
    while (true) {
      const auto nl = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - buf_.data()) : buf_.size();
      if (!overflow) {
        if (line.size() + (end - pos_) > MAX_LINE + 1) {  // + 1: a "\r" that goes with the line end
          overflow = true;
          line.clear();
        } else {
          line.append(buf_, pos_, end - pos_);
        }
      }
      if (nl) {
        pos_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!overflow && line.size() > MAX_LINE) overflow = true;
        return overflow ? Got::TooLong : Got::Line;
      }
      pos_ = buf_.size();
      if (!fill()) {
        // The last line may end without a line end.
        if (overflow) return Got::TooLong;
        if (line.empty()) return Got::End;
        if (line.back() == '\r') line.pop_back();
        return line.size() > MAX_LINE ? Got::TooLong : Got::Line;
      }
    }
  }

 private:
  bool fill() {
    buf_.resize(64 * 1024);
    pos_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buf_.clear();
        return false;
      }
      buf_.resize(static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

void write_reply(int fd, std::string text) {
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // lost; the loop goes on
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void serve(Server& server, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  while (true) {
    const auto got = reader.next(line);
    if (got == LineReader::Got::End) return;
    if (got == LineReader::Got::TooLong) {
      write_reply(out_fd, rpc_error(nullptr, -32700,
                                    "Parse error: line longer than " + std::to_string(MAX_LINE) + " bytes")
                              .dump());
      continue;
    }
    if (!tavo_platform::utf8::is_valid(line)) return;
    if (is_blank(line)) continue;
    if (auto reply = server.handle_line(line)) write_reply(out_fd, std::move(*reply));
  }
}

void serve_stdio(tavo_daemon::config::Config config) {
  ::signal(SIGPIPE, SIG_IGN);
  Server server(std::move(config));
  serve(server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tavo_mcp
