// The URL Standard's basic URL parser for absolute URLs (no base URL, no state override).
//
// The input is preprocessed, decoded to code points (U+FFFD for ill-formed UTF-8) and run through
// the standard's state machine one code point at a time; the states keep the standard's names so
// the code can be read beside it. Percent-encoding happens as code points are appended, so every
// member of the result is already serialised. Hosts are parsed in host.cpp.
#include "tavo_core/url.hpp"

#include <algorithm>
#include <string>

#include "tavo_platform/utf8.hpp"
#include "url/host.hpp"
#include "url/percent.hpp"

namespace tavo_core::url {

namespace {

// Lies above U+10FFFF, so it equals no code point of the input. The end of input can thus go
// through the states like any other character.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
char32_t lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Accepts "C:" and "C|" as typed in the input, while the normalised form below accepts "C:" alone,
// which is what path() stores.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// Only `a` is lowered, so `b` must be given in lower case.
bool ascii_iequals(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}
bool is_single_dot(std::u32string_view s) {
  return s == U"." || ascii_iequals(s, "%2e");
}
bool is_double_dot(std::u32string_view s) {
  return s == U".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

std::u32string preprocess(std::string_view input) {
  std::u32string cps;
  cps.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) cps.push_back(tavo_platform::utf8::next_code_point(input, i));
  auto c0_or_space = [](char32_t c) { return c <= 0x20; };
  auto first = std::find_if_not(cps.begin(), cps.end(), c0_or_space);
  auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), c0_or_space).base();
  std::u32string out;
  out.reserve(static_cast<std::size_t>(last - first));
  std::copy_if(first, last, std::back_inserter(out),
               [](char32_t c) { return c != '\t' && c != '\n' && c != '\r'; });
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Good for one run, since the flags and the buffer are never reset as a whole. buffer_ collects
// the token of the current state and is handed on empty, except when FileHost finds a drive letter
// and leaves it for Path. Path segments gather in segments_ and reach url_.path only in finish(),
// so that ".." can drop one.
class Parser {
 public:
  explicit Parser(std::u32string input) : in_(std::move(input)) {}

  std::optional<Url> run() {
    State state = State::SchemeStart;
    // A state may step back to reprocess the current code point, the end of input included.
    for (p_ = 0; p_ <= in_.size(); ++p_) {
      if (!step(state, at(p_))) return std::nullopt;
    }
    finish();
    return std::move(url_);
  }

 private:
  char32_t at(std::size_t i) const { return i < in_.size() ? in_[i] : kEof; }
  bool special() const { return special_scheme(url_.scheme); }
  bool special_backslash(char32_t c) const { return c == '\\' && special(); }

  void back() { --p_; }  // wraps at 0 like the standard's pointer; the loop's ++ brings it back
  void back(std::size_t n) { p_ -= n; }

  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // Special schemes get the domain and IPv4 treatment, others an opaque host. url_.scheme must
  // therefore be set before a host is parsed.
  bool parse_host_buffer() {
    auto host = parse_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  bool step(State& state, char32_t c) {
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(c);
          state = State::Scheme;
          return true;
        }
        return false;  // no scheme, and there is no base URL
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
          return true;
        }
        if (c != ':') return false;
        url_.scheme = to_utf8(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          state = State::File;
        } else if (special()) {
          state = State::SpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path = true;
          state = State::OpaquePath;
        }
        return true;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          back();
        }
        return true;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          back();
        }
        return true;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          back();
        }
        return true;
      case State::Authority:
        return authority(state, c);
      case State::Host:
        return host(state, c);
      case State::Port:
        return port(state, c);
      case State::File:
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          back();
        }
        return true;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          back();
        }
        return true;
      case State::FileHost:
        return file_host(state, c);
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') back();
        } else if (c == '?') {
          url_.query = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') back();
        }
        return true;
      case State::Path:
        path(state, c);
        return true;
      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url_.path, c, EncodeSet::C0Control);
        }
        return true;
      case State::Query:
        if (c == '#') {
          url_.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url_.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return true;
      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment, c, EncodeSet::Fragment);
        return true;
    }
    return false;
  }

  bool authority(State& state, char32_t c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      back(buffer_.size() + 1);
      buffer_.clear();
      state = State::Host;
    } else {
      buffer_ += c;
    }
    return true;
  }

  bool host(State& state, char32_t c) {
    // A ':' within brackets belongs to an IPv6 literal: in "[::1]:80" only the one after ']'
    // starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      if (!parse_host_buffer()) return false;
      state = State::Port;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
      back();
      if (special() && buffer_.empty()) return false;
      if (!parse_host_buffer()) return false;
      state = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += c;
    }
    return true;
  }

  bool port(State& state, char32_t c) {
    if (is_digit(c)) {
      buffer_ += c;
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char32_t d : buffer_) {
          value = value * 10 + (d - '0');
          // Checked after each digit, so `value` is at most 655359 before a refusal and a long run
          // of digits cannot overflow it. Leading zeros do no harm: "00080" is 80.
          if (value > 65535) return false;
        }
        auto def = default_port(url_.scheme);
        if (def && *def == value) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(value);
        }
        buffer_.clear();
      }
      state = State::PathStart;
      back();
      return true;
    }
    return false;
  }

  bool file_host(State& state, char32_t c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      back();
      if (is_windows_drive_letter(buffer_)) {
        state = State::Path;  // the buffer stays: it is the path's first segment
      } else if (buffer_.empty()) {
        url_.host = "";
        state = State::PathStart;
      } else {
        if (!parse_host_buffer()) return false;
        if (*url_.host == "localhost") url_.host = "";
        state = State::PathStart;
      }
    } else {
      buffer_ += c;
    }
    return true;
  }

  // A segment ends at a slash, '?', '#' or the end of input. A dot segment that is last leaves an
  // empty segment in its place to keep the trailing slash: for "/a/b/.." the list [a, b] shrinks
  // to [a], then gains "", giving "/a/". In "/a/../b" a slash follows the dots, so nothing is
  // added and the result is "/b".
  void path(State& state, char32_t c) {
    bool slash = c == '/' || special_backslash(c);
    if (c == kEof || slash || c == '?' || c == '#') {
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!slash) segments_.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) segments_.emplace_back();
      } else {
        // "C|" becomes "C:" only as the first segment of a file URL. The Path set does not encode
        // '|', so without this step the stored segment would stay "C|" and shorten_path() would
        // not recognise it.
        if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
        std::string segment;
        for (char32_t b : buffer_) append_encoded(segment, b, EncodeSet::Path);
        segments_.push_back(std::move(segment));
      }
      buffer_.clear();
      if (c == '?') {
        url_.query = "";
        state = State::Query;
      } else if (c == '#') {
        url_.fragment = "";
        state = State::Fragment;
      }
    } else {
      buffer_ += c;
    }
  }

  // An opaque path was written straight into url_.path and must not be cleared. Otherwise each
  // segment gets a leading '/', so [a, ""] becomes "/a/" and an empty list gives an empty path.
  void finish() {
    if (url_.opaque_path) return;
    url_.path.clear();
    for (const std::string& s : segments_) {
      url_.path += '/';
      url_.path += s;
    }
  }

  static std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) tavo_platform::utf8::append(out, c);
    return out;
  }

  std::u32string in_;
  std::size_t p_ = 0;
  Url url_;
  std::vector<std::string> segments_;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return special_scheme(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// File URLs and non-special schemes have the opaque origin "null". A default port was removed
// during parsing, so equal origins compare equal as strings.
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

std::optional<Url> parse(std::string_view input) {
  // Bound the work on absurd input; no address a browser stores comes near this.
  if (input.size() > (std::size_t{1} << 24)) return std::nullopt;
  return Parser(preprocess(input)).run();
}

}  // namespace tavo_core::url
