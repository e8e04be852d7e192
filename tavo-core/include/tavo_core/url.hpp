// Web addresses: the URL Standard's parser (absolute URLs, every scheme), the serialisation of a
// parsed URL and of its origin, and the application/x-www-form-urlencoded codec.
//
// Results agree with Node's URL class (the tests run it as the oracle). Internationalised host
// names go through UTS #46 in ICU as the standard asks (non-transitional, CheckBidi, CheckJoiners,
// no STD3 rules, CheckHyphens and VerifyDnsLength off), like the file-URI code.
//
// This header avoids <expected>: the fuzz build's clang cannot include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_core::url {

// A parsed absolute URL. Every text member is already in its serialised (percent-encoded) form.
struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  // Absent for URLs without an authority (mailto:, "foo:/x"); may be empty ("file:///x").
  // Domains are in their ASCII form, IPv6 addresses in brackets.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  // The path as serialised: "/a/b" for hierarchical URLs (every special URL has at least "/"),
  // the text after the scheme for an opaque path ("mailto:x" → "x").
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The whole URL, as Node's href.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other URL (an
  // opaque origin).
  std::string origin() const;
  bool is_special() const;
};

// Parses `input` as an absolute URL (no base). Leading and trailing C0 controls and spaces and
// every tab and newline are removed first. Input that is not UTF-8 is read with U+FFFD in place
// of ill-formed bytes. None when the standard's parser fails.
std::optional<Url> parse(std::string_view input);

// The scheme's default port: 80 http and ws, 443 https and wss, 21 ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded. Decoding splits at '&', skips empty pieces, splits each at
// its first '=', reads '+' as a space, percent-decodes and reads the bytes as UTF-8 with U+FFFD
// for ill-formed sequences. Encoding writes every pair as name=value joined by '&', spaces as '+'
// and everything outside ASCII alphanumerics and "*-._" percent-encoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_decode(std::string_view query);
std::string form_encode(const FormPairs& pairs);

// Percent-decoding of every valid "%XY" to its byte; anything else is kept.
std::string percent_decode(std::string_view s);

}  // namespace tavo_core::url
