// The pipeline of one text, in the order the tokenizers library runs it:
//   1. added tokens that match the raw text ("normalized": false) are cut out;
//   2. each remaining segment is normalised on its own, then added tokens that match normalised
//      text are cut out of it;
//   3. each remaining segment is pre-tokenised (Metaspace: blanks become "▁", a "▁" is put in
//      front, the segment is split before every "▁");
//   4. each piece goes through the Unigram model;
//   5. the template's special tokens go around the (truncated) ids.
// Segments that are empty after a step are dropped, as the library drops them.
#include "tavo_models/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <variant>

#include "tavo_platform/utf8.hpp"
#include "tokenizer/charsmap.hpp"
#include "tokenizer/unigram.hpp"

namespace tavo_models::tokenizer {

namespace {

using json = nlohmann::json;
namespace utf8 = tavo_platform::utf8;

// Unicode White_Space, what the library's Strip and added-token stripping remove.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white space that ends at `end` (walking back over whole characters).
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Steps back one whole character at a time: k skips continuation bytes (10xxxxxx) to reach a
  // lead byte, and the character decoded there must end exactly at `start`. That second test stops
  // the walk at malformed bytes, where the decoded length and the backward step disagree.
  std::size_t start = end;
  while (start > 0) {
    std::size_t k = start - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t i = k;
    if (!is_white_space(utf8::next_code_point(s, i)) || i != start) break;
    start = k;
  }
  return end - start;
}

// Forward counterpart of white_space_before. k runs ahead of i and is taken over only once the
// character has proved to be white space, so the result is 0 when the first one is not.
std::size_t white_space_after(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t k = i;
    if (!is_white_space(utf8::next_code_point(s, k))) break;
    i = k;
  }
  return i - from;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWE=" the values are
// 19, 22 and 4: after W 12 bits are held, so 'M' goes out and 4 stay; after E there are 10, so 'a'
// goes out and the last 2 are dropped. Line breaks and blanks are not in the alphabet and give an
// error.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::unexpected("precompiled_charsmap is not base64");
    // Old bits run off the top of the 32-bit accumulator. That is harmless, because fewer than 8
    // bits are pending before each shift and the mask below picks out one byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// `needle` must not be empty: apply() moves on by its length, so an empty one would loop for ever.
// Both parse_normalizer and parse_regex refuse it.
struct Replace {
  std::string needle;       // a literal text, or the one character of a run
  std::size_t min_run = 0;  // 0: literal text; else runs of at least this many `needle`s
  std::string content;
};
struct Strip {
  bool left = false, right = false;
};
using Step = std::variant<CharsMap, Replace, Strip>;

// Writes the result of one normalisation step on `text` into `out` (cleared first).
void apply(const Step& step, std::string_view text, std::string& out) {
  // `text` must not point into `out`, since this clears the input before it is read. Impl::plain
  // keeps to that by alternating two buffers.
  out.clear();
  if (const auto* m = std::get_if<CharsMap>(&step)) {
    m->normalize(text, out);
    return;
  }
  if (const auto* s = std::get_if<Strip>(&step)) {
    std::size_t from = s->left ? white_space_after(text, 0) : 0;
    std::size_t to = s->right ? text.size() - white_space_before(text, text.size()) : text.size();
    // For text that is all white space with both sides stripped, `from` is the full size and `to`
    // is 0. The test leaves `out` empty then; without it `to - from` would wrap around.
    if (from < to) out.append(text.substr(from, to - from));
    return;
  }
  const auto& r = std::get<Replace>(step);
  for (std::size_t i = 0; i < text.size();) {
    // compare() clamps the length at the end of the text, so a tail shorter than the needle simply
    // does not match. Comparing bytes is enough, as a valid UTF-8 needle cannot match in the
    // middle of another character.
    if (text.compare(i, r.needle.size(), r.needle) != 0) {
      out.push_back(text[i++]);
      continue;
    }
    if (r.min_run == 0) {
      out += r.content;
      i += r.needle.size();
      continue;
    }
    // Measures the whole run before deciding. At the end of the text compare() sees an empty rest,
    // which differs from the needle, so the loop ends without reading past it.
    std::size_t run = 0, j = i;
    while (text.compare(j, r.needle.size(), r.needle) == 0) j += r.needle.size(), ++run;
    // With " {2,}" and content "_", "a   b" has a run of 3 and becomes "a_b", while the single
    // blank of "a b" is copied as it is.
    if (run >= r.min_run) {
      out += r.content;
    } else {
      out.append(text.substr(i, j - i));
    }
    // Continues behind the run even when it was too short, so its tail is not counted again as a
    // run of its own.
    i = j;
  }
}

// The regular expressions of Replace that are understood: one character (escaped when it is a
// metacharacter) with an optional "+" or "{n,}" after it. Enough for the " {2,}" of the
// SentencePiece conversions; anything else is refused.
std::expected<Replace, std::string> parse_regex(const std::string& re, std::string content) {
  static constexpr std::string_view kMeta = "\\^$.|?*+()[]{}";
  Replace r{.needle = {}, .min_run = 1, .content = std::move(content)};
  std::size_t i = 0;
  if (re.empty()) return std::unexpected("empty Replace pattern");
  // Only an escaped metacharacter stands for itself. Classes such as \s or \d are refused, because
  // the letter after the backslash is not in kMeta.
  if (re[0] == '\\') {
    if (re.size() < 2 || kMeta.find(re[1]) == std::string_view::npos) {
      return std::unexpected(fmt::format("unsupported Replace regex {:?}", re));
    }
    r.needle = re.substr(1, 1);
    i = 2;
  } else {
    if (kMeta.find(re[0]) != std::string_view::npos)
      return std::unexpected(fmt::format("unsupported Replace regex {:?}", re));
    // The character may take several bytes, and a quantifier applies to all of them, so the needle
    // is cut by sequence length and not by byte.
    const int n = utf8::sequence_length(re, 0);
    if (n <= 0) return std::unexpected("Replace regex is not UTF-8");
    r.needle = re.substr(0, static_cast<std::size_t>(n));
    i = static_cast<std::size_t>(n);
  }
  const std::string rest = re.substr(i);
  // Without a quantifier each occurrence is replaced on its own: "a" turns "aaa" into three copies
  // of the content, "a+" turns it into one.
  if (rest.empty()) {
    r.min_run = 0;
  } else if (rest == "+") {
    r.min_run = 1;
  } else if (rest.size() > 3 && rest.front() == '{' && rest.ends_with(",}") &&
             rest.find_first_not_of("0123456789", 1) == rest.size() - 2) {
    // For "{2,}" the first non-digit after the brace is the comma at index 2, which is size - 2,
    // and substr(1, 1) gives "2". A number too large for stoul throws, and the catch in from_json
    // turns that into an error.
    r.min_run = std::stoul(rest.substr(1, rest.size() - 3));
    // Zero is taken as the mark for literal text, and a pattern that may match nothing has no
    // place in apply(), so "{0,}" is refused.
    if (r.min_run == 0) return std::unexpected(fmt::format("unsupported Replace regex {:?}", re));
  } else {
    return std::unexpected(fmt::format("unsupported Replace regex {:?}", re));
  }
  return r;
}

// Appends steps in the order they must run; nested sequences are flattened by recursion. After an
// error `steps` may hold the part already parsed, which does no harm because from_json then drops
// the whole Impl. Missing keys and wrong JSON types throw and are caught there too.
std::expected<void, std::string> parse_normalizer(const json& j, std::vector<Step>& steps) {
  if (j.is_null()) return {};
  const std::string type = j.value("type", "");
  if (type == "Sequence") {
    for (const auto& n : j.at("normalizers")) {
      if (auto r = parse_normalizer(n, steps); !r) return r;
    }
    return {};
  }
  if (type == "Precompiled") {
    const auto& cm = j.at("precompiled_charsmap");
    if (cm.is_null()) return {};
    auto blob = base64_decode(cm.get<std::string>());
    if (!blob) return std::unexpected(blob.error());
    // A null or empty map adds no step at all, so the text passes through unchanged.
    if (blob->empty()) return {};
    auto map = CharsMap::parse(*blob);
    if (!map) return std::unexpected(map.error());
    steps.emplace_back(std::move(*map));
    return {};
  }
  if (type == "Replace") {
    const auto& pattern = j.at("pattern");
    std::string content = j.at("content").get<std::string>();
    if (pattern.contains("String")) {
      std::string needle = pattern.at("String").get<std::string>();
      if (needle.empty()) return std::unexpected("empty Replace pattern");
      steps.emplace_back(Replace{std::move(needle), 0, std::move(content)});
      return {};
    }
    if (pattern.contains("Regex")) {
      auto r = parse_regex(pattern.at("Regex").get<std::string>(), std::move(content));
      if (!r) return std::unexpected(r.error());
      steps.emplace_back(std::move(*r));
      return {};
    }
    return std::unexpected("unsupported Replace pattern");
  }
  if (type == "Strip") {
    // A flag that is absent counts as true, so a bare Strip trims both ends.
    steps.emplace_back(Strip{j.value("strip_left", true), j.value("strip_right", true)});
    return {};
  }
  return std::unexpected(fmt::format("unsupported normalizer {:?}", type));
}

// When a replacement character is put in front of a segment: for each segment, only for the one at
// the very start of the text, or not at all. The first two still skip it if the segment already
// begins with a blank or with the replacement.
enum class Prepend { Always, First, Never };

struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  Prepend prepend = Prepend::Always;
  bool split = true;
};

// An empty optional is a valid result, not a failure: without a pre-tokenizer the segment goes to
// the model whole. A sequence is accepted only when it wraps exactly one entry.
std::expected<std::optional<Metaspace>, std::string> parse_pre_tokenizer(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string type = j.value("type", "");
  if (type == "Sequence") {
    const auto& list = j.at("pretokenizers");
    if (list.size() != 1) return std::unexpected("unsupported pre-tokenizer sequence");
    return parse_pre_tokenizer(list[0]);
  }
  if (type != "Metaspace") return std::unexpected(fmt::format("unsupported pre-tokenizer {:?}", type));
  Metaspace m;
  m.replacement = j.value("replacement", m.replacement);
  // The sequence length has to equal the whole size, which rules out both a second character and a
  // malformed one.
  if (m.replacement.empty() ||
      utf8::sequence_length(m.replacement, 0) != static_cast<int>(m.replacement.size())) {
    return std::unexpected("Metaspace replacement must be one character");
  }
  // prepend_scheme takes precedence; add_prefix_space is consulted only when the scheme is absent
  // or null. With neither, the default Always stays.
  if (j.contains("prepend_scheme") && !j.at("prepend_scheme").is_null()) {
    const std::string scheme = j.at("prepend_scheme").get<std::string>();
    if (scheme == "always") {
      m.prepend = Prepend::Always;
    } else if (scheme == "first") {
      m.prepend = Prepend::First;
    } else if (scheme == "never") {
      m.prepend = Prepend::Never;
    } else {
      return std::unexpected(fmt::format("unsupported Metaspace prepend_scheme {:?}", scheme));
    }
  } else if (j.contains("add_prefix_space")) {
    m.prepend = j.at("add_prefix_space").get<bool>() ? Prepend::Always : Prepend::Never;
  }
  m.split = j.value("split", true);
  return m;
}

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool lstrip = false, rstrip = false;
};

// Added tokens of one kind (matched on raw or on normalised text), leftmost-longest.
class TokenMatcher {
 public:
  // The content must not be empty, as its first byte is read here; from_json skips such tokens
  // before calling.
  void add(AddedToken t) {
    first_[static_cast<unsigned char>(t.content[0])] = true;
    tokens_.push_back(std::move(t));
  }
  bool empty() const { return tokens_.empty(); }

  // Calls plain(from, to) for each stretch between matches and token(id) for each match, in order.
  template <typename Plain, typename Token>
  void split(std::string_view s, Plain&& plain, Token&& token) const {
    // `start` is the end of the last match, or 0, and stays on a character boundary for valid
    // text. Take "hi <m> x" and a token "<m>" with both strip flags: the match at 3..6 widens to
    // 2..7, so the calls are plain(0, 2), the token, plain(7, 8), and the blanks belong to no
    // segment.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A cheap filter by first byte: the token list is scanned only where some token could begin.
      if (!first_[static_cast<unsigned char>(s[i])]) continue;
      const AddedToken* best = nullptr;
      // The longest token at this position wins. The comparison is strict, so of two tokens with
      // equal content the one added first is kept.
      for (const auto& t : tokens_) {
        if (s.compare(i, t.content.size(), t.content) == 0 &&
            (!best || t.content.size() > best->content.size()))
          best = &t;
      }
      if (!best) continue;
      std::size_t from = i, to = i + best->content.size();
      // Limited by `start`, so that white space already taken by the previous token's rstrip is
      // not claimed twice and the stretches never overlap.
      if (best->lstrip) from = std::max(start, from - white_space_before(s, from));
      if (best->rstrip) to += white_space_after(s, to);
      if (start < from) plain(start, from);
      token(best->id);
      start = to;
      // The loop's ++i lands on `to`. The content is not empty, so `to` is at least 1 and the scan
      // always moves forward.
      i = to - 1;
    }
    if (start < s.size()) plain(start, s.size());
  }

 private:
  std::vector<AddedToken> tokens_;
  bool first_[256] = {};
};

}  // namespace

// Everything from_json reads from the file, plus the truncation length that set_truncation may
// change later. The encoders are const and dereference `model` without a check, which holds
// because from_json fills it before it hands out a Tokenizer.
struct Tokenizer::Impl {
  TokenMatcher raw_tokens, normalized_tokens;
  std::vector<Step> normalizer;
  std::optional<Metaspace> metaspace;
  std::optional<Unigram> model;
  std::vector<std::uint32_t> prefix, suffix;  // special tokens around the text
  std::size_t max_length = 0;                 // 0: no truncation

  void pre_tokenize_and_encode(std::string_view segment, bool at_start,
                               std::vector<std::uint32_t>& ids) const {
    if (!metaspace) {
      model->encode(segment, ids);
      return;
    }
    const std::string& rep = metaspace->replacement;
    thread_local std::string s;
    // The buffer belongs to the thread and keeps its capacity between calls. The model reads it
    // through a view and appends only ids, so nothing points into it after the return.
    s.clear();
    // A leading blank turns into the replacement in the loop below, so putting another in front
    // would double it: under Always, "hello" and " hello" both become "▁hello".
    const bool prepend =
        (metaspace->prepend == Prepend::Always || (metaspace->prepend == Prepend::First && at_start)) &&
        !(segment.starts_with(' ') || segment.starts_with(rep));
    if (prepend) s += rep;
    // Only the ASCII blank is replaced; tabs and other white space stay as they are. Going byte by
    // byte is fine, since 0x20 never occurs inside a multi-byte UTF-8 character.
    for (char c : segment) {
      if (c == ' ') {
        s += rep;
      } else {
        s.push_back(c);
      }
    }
    if (!metaspace->split) {
      model->encode(s, ids);
      return;
    }
    // Split before every replacement character; the character stays with what follows it.
    std::size_t from = 0;
    for (std::size_t at = s.find(rep, rep.size()); at != std::string::npos;
         at = s.find(rep, at + rep.size())) {
      if (at > from) model->encode(std::string_view(s).substr(from, at - from), ids);
      from = at;
    }
    // The last piece. "hello world" under Always is "▁hello▁world": bytes 0..8 were encoded in the
    // loop and 8..16 follow here. If no split was found, the whole string goes in at once.
    model->encode(std::string_view(s).substr(from), ids);
  }

  // Gives the ids of the text alone, without template tokens or truncation. Both split() calls
  // report in text order and all callbacks append to the same `ids`, so the order of the result
  // needs no further work.
  std::vector<std::uint32_t> plain(std::string_view raw) const {
    std::string owned;
    // Invalid input is converted once, up front, because the later steps walk whole characters.
    // `raw` then points into `owned`, which therefore has to live until the end of the function.
    if (!utf8::is_valid(raw)) {
      owned = utf8::to_lossy(raw);
      raw = owned;
    }
    std::vector<std::uint32_t> ids;
    const auto normalized_segment = [&](std::size_t from, std::size_t to) {
      // Two buffers per thread, swapped step by step; no allocation once they have grown.
      thread_local std::string buf_a, buf_b;
      std::string_view text = raw.substr(from, to - from);
      std::string* out = &buf_a;
      for (const Step& step : normalizer) {
        // After each step `text` is a view of the buffer just written, so the next step has to
        // write to the other one; using the same buffer would clear its own input. With no steps
        // `text` stays a view of the raw input.
        apply(step, text, *out);
        text = *out;
        out = (out == &buf_a) ? &buf_b : &buf_a;
      }
      if (text.empty()) return;
      const auto piece = [&](std::size_t a, std::size_t b) {
        // `from` is an offset in the raw text and `a` one in the normalised segment; both must be
        // 0 for the piece to open the text. In "<t>hi" with a raw token "<t>", "hi" starts at 3,
        // so Prepend::First adds nothing.
        pre_tokenize_and_encode(text.substr(a, b - a), from == 0 && a == 0, ids);
      };
      if (normalized_tokens.empty()) {
        piece(0, text.size());
      } else {
        normalized_tokens.split(text, piece, [&](std::uint32_t id) { ids.push_back(id); });
      }
    };
    raw_tokens.split(raw, normalized_segment, [&](std::uint32_t id) { ids.push_back(id); });
    return ids;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// Defined here because destroying a std::unique_ptr<Impl> needs the complete type, which users of
// the header do not have.
Tokenizer::~Tokenizer() = default;

// Reads the file as raw bytes and leaves all checking of the content to from_json. An empty file
// thus fails there as invalid JSON and not here as unreadable.
std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return from_json(ss.str());
}

// Builds the Impl piece by piece and hands it out only when all of it was understood; each early
// return frees the unfinished one. Settings that would change the ids but are not implemented are
// refused rather than ignored. The model comes first, because its size is the limit for all ids
// checked afterwards.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  try {
    const json j = json::parse(text);
    auto impl = std::make_unique<Impl>();

    const json& model = j.at("model");
    if (model.value("type", "") != "Unigram") {
      return std::unexpected(fmt::format("unsupported model {:?}", model.value("type", "")));
    }
    if (model.value("byte_fallback", false)) return std::unexpected("unsupported Unigram byte_fallback");
    if (!model.contains("unk_id") || model.at("unk_id").is_null())
      return std::unexpected("Unigram model without unk_id");
    std::vector<std::pair<std::string, double>> vocab;
    vocab.reserve(model.at("vocab").size());
    for (const auto& entry : model.at("vocab")) {
      // Each entry is a [piece, score] pair, and its position in the array is the token id.
      // Skipping or reordering entries here would shift the ids behind them.
      vocab.emplace_back(entry.at(0).get<std::string>(), entry.at(1).get<double>());
    }
    auto unigram = Unigram::build(std::move(vocab), model.at("unk_id").get<std::uint32_t>());
    if (!unigram) return std::unexpected(unigram.error());
    impl->model.emplace(std::move(*unigram));
    const std::size_t vocab_size = impl->model->size();

    // Where "normalized" is absent it is derived from "special": special tokens are matched on the
    // raw text, the others on the normalised text.
    if (j.contains("added_tokens")) {
      for (const auto& t : j.at("added_tokens")) {
        AddedToken tok{t.at("content").get<std::string>(), t.at("id").get<std::uint32_t>(),
                       t.value("lstrip", false), t.value("rstrip", false)};
        if (tok.content.empty()) continue;
        if (t.value("single_word", false))
          return std::unexpected(fmt::format("unsupported single_word token {:?}", tok.content));
        // Matched ids go straight to the output, so this is the place where they are held within
        // the vocabulary.
        if (tok.id >= vocab_size)
          return std::unexpected(fmt::format("added token {:?} outside the vocabulary", tok.content));
        (t.value("normalized", !t.value("special", false)) ? impl->normalized_tokens : impl->raw_tokens)
            .add(std::move(tok));
      }
    }

    // A missing "normalizer" is read as null, which adds no steps; the pre-tokenizer and
    // post-processor are treated the same way.
    if (auto r = parse_normalizer(j.value("normalizer", json()), impl->normalizer); !r)
      return std::unexpected(r.error());
    auto pre = parse_pre_tokenizer(j.value("pre_tokenizer", json()));
    if (!pre) return std::unexpected(pre.error());
    impl->metaspace = *pre;

    const json post = j.value("post_processor", json());
    const auto id_of =
        [&](const json& special_tokens,
            const std::string& name) -> std::expected<std::vector<std::uint32_t>, std::string> {
      if (!special_tokens.contains(name))
        return std::unexpected(fmt::format("template names unknown token {:?}", name));
      return special_tokens.at(name).at("ids").get<std::vector<std::uint32_t>>();
    };
    if (post.is_null()) {
    } else if (const std::string type = post.value("type", ""); type == "TemplateProcessing") {
      // Splits the template at its one text sequence: special tokens seen before "A" go to the
      // prefix, later ones to the suffix. "[CLS] A [SEP]" gives one id on each side. A second "A",
      // or another sequence such as "B", is refused.
      bool seen_a = false;
      for (const auto& item : post.at("single")) {
        if (item.contains("Sequence")) {
          if (item.at("Sequence").value("id", "") != "A" || seen_a)
            return std::unexpected("unsupported single template");
          seen_a = true;
        } else if (item.contains("SpecialToken")) {
          auto ids = id_of(post.at("special_tokens"), item.at("SpecialToken").at("id").get<std::string>());
          if (!ids) return std::unexpected(ids.error());
          auto& into = seen_a ? impl->suffix : impl->prefix;
          into.insert(into.end(), ids->begin(), ids->end());
        } else {
          return std::unexpected("unsupported single template item");
        }
      }
      if (!seen_a) return std::unexpected("single template without its sequence");
    } else if (type == "RobertaProcessing" || type == "BertProcessing") {
      // "cls" and "sep" are [text, id] pairs, hence index 1.
      impl->prefix = {post.at("cls").at(1).get<std::uint32_t>()};
      impl->suffix = {post.at("sep").at(1).get<std::uint32_t>()};
    } else {
      return std::unexpected(fmt::format("unsupported post-processor {:?}", type));
    }
    for (auto id : impl->prefix) {
      if (id >= vocab_size) return std::unexpected("special token outside the vocabulary");
    }
    for (auto id : impl->suffix) {
      if (id >= vocab_size) return std::unexpected("special token outside the vocabulary");
    }
    return Tokenizer(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("invalid tokenizer.json: {}", e.what()));
  }
}

// A length equal to the number of special tokens is refused as well, so at least one id of text
// always fits and the subtraction in encode cannot wrap. Zero is refused in every case, so this
// call cannot switch truncation off again. On failure the earlier length stays in force.
std::expected<void, std::string> Tokenizer::set_truncation(std::size_t max_length) {
  const std::size_t specials = impl_->prefix.size() + impl_->suffix.size();
  if (max_length <= specials) {
    return std::unexpected(
        fmt::format("truncation length {} leaves no room beside {} special tokens", max_length, specials));
  }
  impl_->max_length = max_length;
  return {};
}

std::vector<std::uint32_t> Tokenizer::encode_plain(std::string_view text) const {
  return impl_->plain(text);
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> body = impl_->plain(text);
  if (impl_->max_length != 0) {
    // With a length of 512 and one special token on each side, 510 ids of text remain. The cut is
    // made before the suffix is added, so a closing special token survives truncation.
    const std::size_t room = impl_->max_length - impl_->prefix.size() - impl_->suffix.size();
    if (body.size() > room) body.resize(room);
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(body.size() + impl_->prefix.size() + impl_->suffix.size());
  ids.insert(ids.end(), impl_->prefix.begin(), impl_->prefix.end());
  ids.insert(ids.end(), body.begin(), body.end());
  ids.insert(ids.end(), impl_->suffix.begin(), impl_->suffix.end());
  return ids;
}

// Pads each row at the end to the longest one of this batch, not to max_length. Rows of 3 and 5
// ids both come out with 5, the first with the mask 1,1,1,0,0. Results keep the order of `texts`,
// and an empty batch gives an empty vector.
std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string_view> texts) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (auto t : texts) {
    Encoding e;
    e.ids = encode(t);
    e.attention_mask.assign(e.ids.size(), 1);
    longest = std::max(longest, e.ids.size());
    out.push_back(std::move(e));
  }
  for (auto& e : out) {
    // The padding id is fixed at 0, whatever token has that id in the vocabulary; the zero in the
    // mask is what marks these places as padding.
    e.ids.resize(longest, 0);
    e.attention_mask.resize(longest, 0);
  }
  return out;
}

}  // namespace tavo_models::tokenizer
