// File URIs in both directions.
//
// uri_to_path runs the URL standard's parser for the "file" scheme only: every other scheme is
// refused anyway, so its states are never needed. The host matters only as far as deciding
// whether it is empty or "localhost"; an IP address, an IPv6 literal or a host with forbidden
// characters is some other host or a parse failure, and both give none. Non-ASCII hosts go
// through UTS #46 (ICU), since compatibility forms such as full-width letters map to "localhost".
#include "tavo_core/model/uri.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::model {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_slash(char c) {
  return c == '/' || c == '\\';
}  // a backslash counts in special URLs
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool needs_encoding(unsigned char b) {
  if (b < 0x20 || b == 0x7F || b >= 0x80) return true;
  switch (b) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

using url::percent_decode;

// The URL standard's preprocessing: leading and trailing C0 controls and spaces go, and so do
// tabs and newlines anywhere.
std::string preprocess(std::string_view uri) {
  std::string s = tavo_platform::utf8::to_lossy(uri);
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  auto first = std::find_if_not(s.begin(), s.end(), is_c0_or_space);
  auto last = std::find_if_not(s.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
  std::string out;
  out.reserve(static_cast<std::size_t>(last - first));
  std::copy_if(first, last, std::back_inserter(out),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  return out;
}

// The text after "file:", or none when the scheme is missing or another one.
std::optional<std::string_view> after_file_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() &&
         (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i == s.size() || s[i] != ':' || !iequals(s.substr(0, i), "file")) return std::nullopt;
  return s.substr(i + 1);
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool ignorable_idna_errors_only(uint32_t errors) {
  // The URL standard runs UTS #46 with CheckHyphens and VerifyDnsLength off.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  return (errors & ~kIgnored) == 0;
}

// Whether a non-empty host, as written in the URL, parses to "localhost".
bool is_localhost(std::string_view raw_host) {
  if (raw_host.front() == '[') return false;  // an IPv6 literal, or a failure
  std::string host = tavo_platform::utf8::to_lossy(percent_decode(raw_host));
  bool ascii =
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return iequals(host, "localhost");
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return false;
  char out[64];
  UIDNAInfo info{};
  info.size = sizeof info;
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out, sizeof out,
                                     &info, &status);
  uidna_close(idna);
  return U_SUCCESS(status) && ignorable_idna_errors_only(info.errors) &&
         std::string_view(out, static_cast<std::size_t>(n)) == "localhost";
}

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The URL standard's path state from `s` on, up to the query or fragment. Segments are kept as
// written (not yet decoded): encoding and then decoding them would give the same bytes.
std::vector<std::string> parse_path(std::string_view s) {
  std::vector<std::string> path;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    bool at_end = i == s.size() || s[i] == '?' || s[i] == '#';
    if (!at_end && !is_slash(s[i])) {
      buffer += s[i];
      continue;
    }
    if (is_double_dot(buffer)) {
      // Never climb above a drive letter: file URLs keep it as the path's root.
      bool drive_root =
          path.size() == 1 && path[0].size() == 2 && is_ascii_alpha(path[0][0]) && path[0][1] == ':';
      if (!path.empty() && !drive_root) path.pop_back();
      if (at_end) path.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) path.emplace_back();
    } else {
      if (path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
      path.push_back(buffer);
    }
    buffer.clear();
    if (at_end) return path;
  }
}

}  // namespace

std::string file_uri(std::string_view path) {
  std::string out;
  file_uri_into(path, out);
  return out;
}

void file_uri_into(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (path.empty() || path[0] != '/') {
    out = "file://" + tavo_platform::utf8::to_lossy(path);
    return;
  }
  out.assign("file://");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == ".") continue;
    out += '/';
    for (char c : component) {
      auto b = static_cast<unsigned char>(c);
      if (needs_encoding(b)) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += c;
      }
    }
  }
  if (out.size() == 7) out += '/';
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  std::string input = preprocess(uri);
  auto rest = after_file_scheme(input);
  if (!rest) return std::nullopt;
  std::string_view s = *rest;

  // "file:" then "//host", "/path" or a bare path; in each case the host ends up empty unless
  // written after two slashes.
  if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
    s.remove_prefix(2);
    std::size_t host_end = 0;
    while (host_end < s.size() && !is_slash(s[host_end]) && s[host_end] != '?' && s[host_end] != '#')
      ++host_end;
    std::string_view host = s.substr(0, host_end);
    // A drive letter in the host position is the start of the path (a Windows quirk of the
    // standard); anything else is a host that must be empty or localhost.
    if (!is_windows_drive_letter(host)) {
      if (!host.empty() && !is_localhost(host)) return std::nullopt;
      s.remove_prefix(host_end);
      if (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
    }
  } else if (!s.empty() && is_slash(s[0])) {
    s.remove_prefix(1);
  }

  std::string path;
  for (const std::string& segment : parse_path(s)) {
    path += '/';
    path += percent_decode(segment);
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

}  // namespace tavo_core::model
