// Host parsing (URL Standard, "host parsing").
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"
#include "url/percent.hpp"

namespace tavo_core::url {

namespace {

// Rejected in both opaque hosts and domains. '%' is absent here because an opaque host may carry
// percent-escapes; is_forbidden_domain adds it for names that have already been decoded.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Applied to the ASCII form of a domain, after percent-decoding, so a '%' still present was itself
// escaped: "a%25b" decodes to "a%b" and is refused.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: is_hex(c). Any character outside the digit and a-f ranges is treated as upper case
// without a check.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// ---- IPv6 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Reading past the end yields 0xFFFFFFFF, which is no code point, so the look-aheads below need
  // no bounds checks and the end matches no character test.
  auto c = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : 0xFFFFFFFF; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one zero piece itself, and compress is the index just after it. The pieces
    // read from there on are moved to the end of the address once parsing is done.
    compress = ++piece;
  }
  while (c(p) != 0xFFFFFFFF) {
    // Input is left although all eight pieces are taken; this also keeps every a[piece] below in
    // range.
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The four IPv4 numbers fill two pieces, so at most six may come before them.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != 0xFFFFFFFF) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!(c(p) >= '0' && c(p) <= '9')) return std::nullopt;
        while (c(p) >= '0' && c(p) <= '9') {
          std::uint32_t number = c(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero: "01" and "00" are refused, a lone "0" is accepted.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece, the earlier one in the high byte; piece therefore advances
        // only after the second and the fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails, whereas the second colon
      // of "1::" is taken by the compression branch on the next round.
      if (c(p) == 0xFFFFFFFF) return std::nullopt;
    } else if (c(p) != 0xFFFFFFFF) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Swap the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1",
    // compress is 1 and piece is 2, so one swap exchanges a[7] and a[1] and gives 0:0:0:0:0:0:0:1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting best_len at 1 leaves a lone zero uncompressed, and the strict comparison keeps the
    // earlier of two equal runs. With no such run best stays 8, an index the output loop never
    // reaches.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; a
      // run at the start has to write both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 -------------------------------------------------------------------------------------

// The standard's IPv4 number parser; values beyond 2^32 saturate (they fail either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare prefix counts as zero: "0x" leaves no digits and the loop returns 0. A single "0" stays
  // decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (radix == 16 && is_hex(static_cast<unsigned char>(ch))) {
      d = hex_value(static_cast<unsigned char>(ch));
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is above the largest limit parse_ipv4 compares with, 2^32, and low enough that the
    // next multiplication by 16 cannot overflow 64 bits, however many digits follow.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// The result has at least one element, even for an empty string, so callers may use back()
// unchecked. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t end = s.find('.', i);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, end - i));
    i = end + 1;
  }
}

// Decides whether parse_host must treat the name as IPv4. One trailing dot is ignored, as in
// parse_ipv4.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when they are no valid number: "08" fails as octal, yet it has to
  // reach parse_ipv4 and be refused there instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave: below 2^32 when alone, below 2^8
  // as the fourth. "1.256" has two parts, so 256 is under 2^24 and the result is 1.0.1.0.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- domains ----------------------------------------------------------------------------------

bool needs_uts46(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  // ASCII labels only change by lower-casing, unless one claims to be Punycode.
  for (std::size_t i = 0; i + 4 <= domain.size(); ++i) {
    if ((i == 0 || domain[i - 1] == '.') && (domain[i] == 'x' || domain[i] == 'X') &&
        (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (!needs_uts46(domain)) return tavo_platform::utf8::ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // The first buffer size is a guess. On overflow ICU returns the length it needs, so the second
  // call fits; status and info must be reset first, since ICU does nothing when handed a failed
  // status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems with the name in info.errors rather than in status, so both have to be
  // checked.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Returns the serialized host, or nullopt if it is invalid. An empty opaque host gives an empty
// string, while an empty domain is a failure.
std::optional<std::string> parse_host(std::u32string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, as its last character is not ']', so the substr below has at
    // least two characters to work with.
    if (input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  std::string raw;
  for (char32_t c : input) tavo_platform::utf8::append(raw, c);
  std::string domain = tavo_platform::utf8::to_lossy(percent_decode(raw));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Checked only after decoding and mapping, because either can bring in a forbidden character:
  // "a%2Fb" has no slash until it is decoded.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tavo_core::url
