/*
 * Turns the bytes of a fetched body into UTF-8 text, guided by the charset given in the
 * Content-Type header. charset_label cuts the label out of the header, and decode_body maps it to
 * an encoding name through kLabels and then picks a decoder: the UTF-8 path, one of the small
 * hand-written mappings, or an ICU converter named in kIcuNames. The encoding names are plain
 * strings that tie the tables and the branches together, so they must be spelled alike everywhere.
 * Decoding does not report failure: when ICU cannot do the work, the body is read as UTF-8.
 */
#include "bookmark/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::fetch {

namespace {

// The WHATWG Encoding Standard's label table (labels lower case), onto the encoding names.
struct Label {
  // Must be lower case and without outer white space, because encoding_for_label lowers and trims
  // the text it looks up but compares it with this field as it stands.
  std::string_view label;
  // Compared case-sensitively by decode_body and with the first column of kIcuNames, so "gb18030"
  // and "GBK" must keep exactly this spelling.
  std::string_view encoding;
};
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// ICU converters with the WHATWG meaning of each encoding (GBK decodes as gb18030, Big5 as
// Big5-HKSCS, EUC-KR as windows-949, Shift_JIS as windows-31j).
constexpr std::pair<std::string_view, const char*> kIcuNames[] = {
    {"IBM866", "ibm-866_P100-1995"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008"},
    {"EUC-JP", "euc-jp-2007"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
    {"Shift_JIS", "ibm-943_P15A-2003"},
    {"EUC-KR", "windows-949-2000"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
};

// Unlike std::isspace this leaves out the vertical tab, does not depend on the locale, and takes a
// negative char without trouble.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// What an undecodable sequence becomes: U+FFFD each, as the Encoding Standard's decoders give,
// where ICU's own substitution would give U+001A for some converters. gb18030's single byte 0x80
// is U+20AC in the standard.
void to_unicode_error(const void* context, UConverterToUnicodeArgs* args, const char* bytes, int32_t length,
                      UConverterCallbackReason reason, UErrorCode* status) {
  // ICU also calls this for reset, close and clone, which carry no undecodable bytes; nothing may
  // be written for those.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  // context serves as a flag only: icu_decode passes a non-null pointer for the gb18030 converter
  // and null for the others, so a lone 0x80 elsewhere still becomes U+FFFD.
  const bool euro = context != nullptr && length == 1 && static_cast<unsigned char>(bytes[0]) == 0x80;
  const UChar replacement = euro ? 0x20AC : 0xFFFD;
  *status = U_ZERO_ERROR;
  // The status has to be cleared before this call, as ICU functions do nothing when handed a
  // failure code, and a failure left in place would stop the conversion at this sequence.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// windows-1252 as the Encoding Standard defines it: 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the
// C1 controls of the same value (ICU's table leaves them undefined).
std::string windows_1252(std::string_view bytes) {
  // Indexed by the byte minus 0x80, so it covers 0x80 to 0x9F: byte 0x93 takes entry 19, which is
  // U+201C. Bytes outside that range are their own code point, so 0xE9 becomes U+00E9, and no
  // input byte is an error.
  static constexpr char16_t kHigh[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                         0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::string out;
  // A lower bound, not the final size: bytes from 0x80 up take two or three bytes in UTF-8, and
  // the string grows for them.
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    tavo_platform::utf8::append(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

// Converts in two steps, bytes to UTF-16 with the named converter and UTF-16 to UTF-8. None means
// that ICU could not open the converter or that a step failed; bad input bytes do not cause it,
// since to_unicode_error replaces them.
std::optional<std::string> icu_decode(std::string_view bytes, const char* icu_name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Only the address counts, never the value. It is static so that the pointer held by the
  // converter stays valid for as long as it is used.
  static const int kEuro = 1;
  // The string_view makes this a comparison of text; comparing the two pointers would depend on
  // where the literals are stored. Both GBK and gb18030 bodies arrive with this name.
  const void* context = std::string_view(icu_name) == "gb18030" ? &kEuro : nullptr;
  ucnv_setToUCallBack(conv, to_unicode_error, context, nullptr, nullptr, &status);
  // Two units per input byte plus 16 leave room for the output, and the 16 keep the buffer
  // non-empty for an empty body. Four bytes get 24 units. If the room did not suffice, ICU would
  // set a failure status and the function would return none.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  int32_t n = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  // Closed before the status is looked at, so the converter is released on the failure path as
  // well.
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so n * 3 is enough: two units get 2 * 3 + 4 = 10 bytes.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  // Unpaired surrogates, which a UTF-16 body can contain, have no UTF-8 form and become U+FFFD
  // here instead of failing the conversion.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, units.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts off the unused zero bytes; without this they would become part of the text.
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Walks over the valid sequences only to find the first broken one, decides whether that is a cut
// tail, and leaves the replacing of broken bytes to to_lossy. An empty body skips the loop.
std::string utf8_path(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    int n = tavo_platform::utf8::sequence_length(body, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // The first invalid sequence: dropped when it is a valid beginning cut by the end.
    auto lead = static_cast<unsigned char>(body[i]);
    // A result that is not positive is read as the negated length of the broken part. For 61 62 E2
    // 82 the walk stops at i = 2, and with n = -2 the sum 2 + 2 equals the size 4, so the body
    // shrinks to "ab". The range C2 to F4 holds the bytes that can begin a multi-byte character; a
    // stray continuation byte at the end is therefore kept and replaced.
    if (lead >= 0xC2 && lead <= 0xF4 && i + static_cast<std::size_t>(-n) == body.size()) {
      body = body.substr(0, i);
    }
    // Later broken sequences are not examined, because only the first one may qualify as a cut
    // tail.
    break;
  }
  return tavo_platform::utf8::to_lossy(body);
}

}  // namespace

std::optional<std::string> charset_label(std::string_view header) {
  // Everything before the first semicolon is the media type, so a header without one has no
  // parameters.
  std::size_t semi = header.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(semi + 1);
  while (true) {
    std::size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    std::size_t eq = piece.find('=');
    // For text/html; Charset="GB2312" the piece is Charset="GB2312" with a leading space; the name
    // is trimmed and lowered to charset, and the value loses its quotes but keeps its case. The
    // first charset parameter wins, and an empty value is returned as an empty string, not as
    // none.
    if (eq != std::string_view::npos &&
        tavo_platform::utf8::ascii_lower(trim(piece.substr(0, eq))) == "charset") {
      std::string_view value = trim(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    // Drops the piece just read together with its semicolon. A trailing semicolon leaves rest
    // empty, and the next round then ends with none.
    rest.remove_prefix(end + 1);
  }
}

// " Latin1 " is trimmed and lowered to "latin1" and gives "windows-1252". The returned view points
// into a string literal of the table, so it outlives the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  std::string key = tavo_platform::utf8::ascii_lower(trim(label));
  for (const Label& l : kLabels) {
    if (l.label == key) return l.encoding;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, const std::optional<std::string>& label) {
  std::optional<std::string_view> encoding = label ? encoding_for_label(*label) : std::nullopt;
  // A missing label, an unknown one and UTF-8 itself all leave here, so the byte order mark checks
  // below run only for a known encoding other than UTF-8.
  if (!encoding || *encoding == "UTF-8") return utf8_path(body);
  // Goes straight to to_lossy, so the cut-tail rule of utf8_path does not apply after a mark.
  if (body.starts_with("\xEF\xBB\xBF")) return tavo_platform::utf8::to_lossy(body.substr(3));
  const char* icu_name = nullptr;
  // The marks are tested ahead of the branches on the encoding name, so they also override
  // "replacement", "x-user-defined" and "windows-1252".
  if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    icu_name = "UTF-16LE";
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    icu_name = "UTF-16BE";
  } else if (*encoding == "replacement") {
    // Such a body is not decoded at all: whatever its length, it yields a single U+FFFD, and an
    // empty one yields empty text.
    return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  } else if (*encoding == "x-user-defined") {
    std::string out;
    // Bytes from 0x80 up land in the private use area: 0x80 becomes U+F780 and 0xFF becomes
    // U+F7FF.
    for (unsigned char b : body) tavo_platform::utf8::append(out, b < 0x80 ? b : 0xF780 + b - 0x80);
    return out;
  } else if (*encoding == "windows-1252") {
    return windows_1252(body);
  } else {
    // The names in the first column are unique, so running on after a match cannot change the
    // result. An encoding without a row, such as ISO-8859-16, leaves icu_name null and takes the
    // UTF-8 path.
    for (const auto& [name, icu] : kIcuNames) {
      if (name == *encoding) icu_name = icu;
    }
  }
  if (!icu_name) return utf8_path(body);
  auto decoded = icu_decode(body, icu_name);
  // A mark removed above stays removed here, so the fallback reads the body without its first two
  // bytes.
  return decoded ? std::move(*decoded) : utf8_path(body);
}

}  // namespace tavo_connectors::bookmark::fetch
