// Parsing works on one working text that is taken apart step by step. Steps that compare
// case-insensitively search a lower-cased copy whose byte offsets match the working text exactly
// (text::lower_same_length, or ASCII lower-casing), so a span found in the copy can be cut out of
// the original: full Unicode lower-casing changes lengths and would cut the wrong bytes.
#include "tavo_core/search/query.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "search/text.hpp"
#include "tavo_core/timefmt.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::search::query {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;

// Rounds down where plain division rounds toward zero: -1 / 86400 gives -1, not 0. Times before
// 1970 would otherwise land on the wrong day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Number of the local day, counted from 1970-01-01. The offset is in seconds and is added to UTC.
std::int64_t day_of(const Cal& c) {
  return floor_div(c.now + c.offset, kDay);
}
// Goes back from the local day to a UTC time. With now 1700000000 and offset 28800 the day is
// 19676, and its midnight is 19676 * 86400 - 28800 = 1699977600.
std::int64_t midnight(const Cal& c) {
  return day_of(c) * kDay - c.offset;
}
std::int64_t week_start(const Cal& c) {
  const std::int64_t d = day_of(c);
  // Gives 0 for Monday to 6 for Sunday. Day 0 was a Thursday, hence the 3: day 4, a Monday, gives
  // 7 % 7 = 0. The second + 7 keeps days before 1970 from giving a negative remainder.
  const std::int64_t w = ((d + 3) % 7 + 7) % 7;
  return (d - w) * kDay - c.offset;
}
// Local midnight on the first of a month. Months outside 1 to 12 roll into the neighbouring years,
// so callers may pass month - 1 or month + 1 unchecked: (2024, 0) is December 2023 and (2024, 13)
// is January 2025.
std::int64_t civil_midnight(const Cal& c, std::int64_t y, std::int64_t m) {
  while (m < 1) {
    m += 12;
    --y;
  }
  while (m > 12) {
    m -= 12;
    ++y;
  }
  return timefmt::days_from_civil(y, m, 1) * kDay - c.offset;
}

// Like the other ranges here, it includes its start and excludes its end, so neighbouring ranges
// meet without overlapping.
Range today(const Cal& c) {
  return {midnight(c), midnight(c) + kDay};
}
Range yesterday(const Cal& c) {
  return {midnight(c) - kDay, midnight(c)};
}
Range day_before(const Cal& c) {
  return {midnight(c) - 2 * kDay, midnight(c) - kDay};
}
Range last_week(const Cal& c) {
  return {week_start(c) - kWeek, week_start(c)};
}
Range this_week(const Cal& c) {
  // The range runs to the coming Monday, not just up to now.
  return {week_start(c), week_start(c) + kWeek};
}
Range week_before_last(const Cal& c) {
  return {week_start(c) - 2 * kWeek, week_start(c) - kWeek};
}
template <int N>  // day N (0 = Monday) of last week
Range last_week_day(const Cal& c) {
  const std::int64_t from = week_start(c) - kWeek + N * kDay;
  return {from, from + kDay};
}
Range last_year(const Cal& c) {
  const auto y = timefmt::civil_from_days(day_of(c)).year;
  return {civil_midnight(c, y - 1, 1), civil_midnight(c, y, 1)};
}
Range this_year(const Cal& c) {
  const auto y = timefmt::civil_from_days(day_of(c)).year;
  return {civil_midnight(c, y, 1), civil_midnight(c, y + 1, 1)};
}

// Counts code points, since a Chinese character takes three bytes and byte lengths would not
// compare with those of English words.
std::size_t char_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    tavo_platform::utf8::next_code_point(s, i);
    ++n;
  }
  return n;
}

std::vector<std::pair<std::string_view, RangeFn>> sorted_time_words() {
  std::vector<std::pair<std::string_view, RangeFn>> t = {
      {"last month", last_month},
      {"this month", this_month},
      {"yesterday", yesterday},
      {"last week", last_week},
      {"this week", this_week},
      {"last year", last_year},
      {"this year", this_year},
      {"today", today},
      {"上上周", week_before_last},
      {"上周一", last_week_day<0>},
      {"上周二", last_week_day<1>},
      {"上周三", last_week_day<2>},
      {"上周四", last_week_day<3>},
      {"上周五", last_week_day<4>},
      {"上周六", last_week_day<5>},
      {"上周日", last_week_day<6>},
      {"上周天", last_week_day<6>},
      {"上星期", last_week},
      {"上礼拜", last_week},
      {"上个月", last_month},
      {"这个月", this_month},
      {"上周", last_week},
      {"本周", this_week},
      {"这周", this_week},
      {"上月", last_month},
      {"本月", this_month},
      {"去年", last_year},
      {"今年", this_year},
      {"前天", day_before},
      {"昨天", yesterday},
      {"今天", today},
  };
  // Longer words must be tried first, because some contain others. If 上周 came before 上周一, the
  // query 上周一 would select the whole week and leave 一 behind as a search word.
  std::stable_sort(t.begin(), t.end(),
                   [](const auto& a, const auto& b) { return char_count(a.first) > char_count(b.first); });
  return t;
}

// One item kind and the query words that select it; the words must be lower case, as take compares
// them with lower-cased text.
struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> words;
};

const std::array<KindRow, 8>& kind_words() {
  static const std::array<KindRow, 8> rows = {{
      {"pdf", {"pdf"}},
      {"docx", {"word", "docx"}},
      {"xlsx", {"excel", "xlsx", "表格"}},
      {"pptx", {"ppt", "pptx", "幻灯片", "演示文稿"}},
      {"md", {"markdown"}},
      {"image", {"图片", "照片", "image", "photo"}},
      {"code", {"代码"}},
      {"mail", {"邮件", "email"}},
  }};
  return rows;
}

// Dropped only when they make up a whole word, unlike kAffixes, which are cut from either end of a
// word.
constexpr std::array<std::string_view, 9> kFillers = {"in",  "of",  "my",   "on",   "at",
                                                      "the", "for", "from", "about"};
// Longer affixes precede the shorter ones they end in. If 的 were cut first, 看过的 would leave 看过,
// which no entry matches.
constexpr std::array<std::string_view, 14> kAffixes = {"看过的", "打开过的", "打开的", "修改的", "收到的",
                                                       "看的",   "改的",     "写的",   "关于",   "有关",
                                                       "的",     "里",       "中",     "之"};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void add_unique(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

// Step 2: quoted phrases out of the text, a space in their place.
std::string extract_phrases(std::string_view s, std::vector<std::string>& phrases) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kQuotes = {
      {{"\"", "\""}, {"\u201C", "\u201D"}, {"\u300C", "\u300D"}}};
  std::string work;
  std::size_t i = 0;
  while (i < s.size()) {
    bool quoted = false;
    for (const auto& [open, close] : kQuotes) {
      if (s.substr(i).starts_with(open)) {
        const std::size_t inner = i + open.size();
        const std::size_t end = s.find(close, inner);
        // An opening quote without its partner is not a phrase; the loop ends and the quote is
        // copied below as an ordinary character.
        if (end == std::string_view::npos) break;
        std::string body(s.substr(inner, end - inner));
        // Phrases are later wrapped in straight quotes by parse_query, so one inside a phrase
        // would end it early.
        std::replace(body.begin(), body.end(), '"', ' ');
        std::string phrase;
        for (const auto& w : text::split_white(body)) {
          if (!phrase.empty()) phrase += ' ';
          phrase += w;
        }
        if (!phrase.empty()) phrases.push_back(std::move(phrase));
        work += ' ';
        i = end + close.size();
        quoted = true;
        break;
      }
    }
    if (quoted) continue;
    const std::size_t start = i;
    // Advancing by whole code points keeps multi-byte characters intact and tests for quotes only
    // at character boundaries.
    tavo_platform::utf8::next_code_point(s, i);
    work.append(s.substr(start, i - start));
  }
  return work;
}

// Step 4: the first "last N days" form, cut out of `work`; the range, when one was found.
std::optional<Range> take_last_n_days(std::string& work, const Cal& cal) {
  // 最近 comes before 近, which it contains; the other way round 最 would be left in the text.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kForms = {
      {{"最近", "天"}, {"近", "天"}, {"last ", "days"}, {"past ", "days"}}};
  const std::string low = text::lower_same_length(work);
  for (const auto& [prefix, suffix] : kForms) {
    for (std::size_t at = low.find(prefix); at != std::string::npos; at = low.find(prefix, at + 1)) {
      std::size_t p = at + prefix.size();
      while (p < low.size() && low[p] == ' ') ++p;
      const std::size_t digits = p;
      while (p < low.size() && low[p] >= '0' && low[p] <= '9') ++p;
      // A prefix without a number is no match here, but a later occurrence of it may still be one.
      if (p == digits) continue;
      const std::size_t digits_end = p;
      while (p < low.size() && low[p] == ' ') ++p;
      if (std::string_view(low).substr(p, suffix.size()) != suffix) continue;
      std::int64_t n = 0;
      const auto [ptr, ec] = std::from_chars(low.data() + digits, low.data() + digits_end, n);
      // A number too large for 64 bits gives up the search, and work stays as it was.
      if (ec != std::errc() || ptr != low.data() + digits_end) return std::nullopt;
      // The range ends at the coming midnight, so today is one of the N days: "last 7 days" covers
      // today and the six days before it.
      const std::int64_t end = midnight(cal) + kDay;
      // A span too long for 64 bits reaches back to the earliest representable time.
      __int128 from = static_cast<__int128>(end) - static_cast<__int128>(n) * kDay;
      if (from < std::numeric_limits<std::int64_t>::min()) from = std::numeric_limits<std::int64_t>::min();
      // The positions come from low but cut work, which relies on both having the same byte
      // offsets. The space keeps the words on either side apart.
      work = work.substr(0, at) + " " + work.substr(p + suffix.size());
      return Range{static_cast<std::int64_t>(from), end};
    }
  }
  return std::nullopt;
}

}  // namespace

Range last_month(const Cal& c) {
  const auto d = timefmt::civil_from_days(day_of(c));
  // In January this asks for month 0, which civil_midnight turns into December of the year before.
  return {civil_midnight(c, d.year, static_cast<std::int64_t>(d.month) - 1),
          civil_midnight(c, d.year, d.month)};
}

Range this_month(const Cal& c) {
  const auto d = timefmt::civil_from_days(day_of(c));
  return {civil_midnight(c, d.year, d.month),
          civil_midnight(c, d.year, static_cast<std::int64_t>(d.month) + 1)};
}

std::span<const std::pair<std::string_view, RangeFn>> time_patterns() {
  // Sorted once, on the first call. The static lifetime keeps the returned span valid.
  static const auto table = sorted_time_words();
  return table;
}

// Cuts the first occurrence of word out of s and returns the rest, or nothing when it does not
// occur. The word must be in lower case if it is ASCII.
std::optional<std::string> take(std::string_view s, std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::size_t at = std::string_view::npos;
  if (is_ascii(word)) {
    const std::string low = tavo_platform::utf8::ascii_lower(s);
    for (std::size_t p = low.find(word); p != std::string::npos; p = low.find(word, p + word.size())) {
      // An ASCII word has to stand alone among letters and digits: "pdf" is not found in "pdfs"
      // but is in "的pdf", where the neighbouring byte is not ASCII.
      const bool before_ok = p == 0 || !text::is_ascii_alnum(low[p - 1]);
      const std::size_t after = p + word.size();
      const bool after_ok = after >= low.size() || !text::is_ascii_alnum(low[after]);
      if (before_ok && after_ok) {
        at = p;
        break;
      }
    }
  } else {
    // Chinese is written without spaces, so there are no word boundaries to check and a plain
    // substring counts.
    at = s.find(word);
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(s.substr(0, at));
  // Without this space the parts on either side could join into a new word. It also lets callers
  // loop: their words are longer than one byte, so the text shrinks every time.
  out += ' ';
  out += s.substr(at + word.size());
  return out;
}

std::optional<std::string> strip_stopwords(std::string_view word) {
  const std::string low = tavo_platform::utf8::ascii_lower(word);
  if (std::find(kFillers.begin(), kFillers.end(), low) != kFillers.end()) return std::nullopt;
  std::string w(word);
  // Repeats until a pass changes nothing, because a cut can expose an affix tried earlier: 报告的里
  // loses 里 in the first pass and 的 in the second. 关于合同的 becomes 合同.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view affix : kAffixes) {
      if (w.starts_with(affix)) {
        w.erase(0, affix.size());
        changed = true;
      }
      if (w.ends_with(affix)) {
        w.erase(w.size() - affix.size());
        changed = true;
      }
    }
  }
  // A word made up of affixes alone carries no search meaning and is dropped.
  if (w.empty()) return std::nullopt;
  return w;
}

// Takes filters out of the query step by step; what remains becomes the search text. Phrases go
// first, so that words inside quotes never turn into filters. For 上周的pdf "年度 报告", the time is last
// week, the kinds are {pdf}, the leftover 的 is dropped and the text is "年度 报告" with its quotes.
Query parse_query(std::string_view input, std::int64_t now, std::int32_t offset) {
  Query q;
  const Cal cal{now, offset};
  // The later steps walk the text by code points, so invalid UTF-8 is replaced up front.
  const std::string valid = tavo_platform::utf8::to_lossy(input);
  std::vector<std::string> phrases;
  std::string work = " " + extract_phrases(text::trim_white(valid), phrases) + " ";

  if (auto r = take_last_n_days(work, cal)) q.filters.time = r;
  // Only the first matching word is used, and its range replaces one found by take_last_n_days.
  for (const auto& [word, fn] : time_patterns()) {
    if (auto rest = take(work, word)) {
      work = std::move(*rest);
      q.filters.time = fn(cal);
      break;
    }
  }
  for (const auto& row : kind_words()) {
    for (std::string_view w : row.words) {
      // Removes every occurrence, so that a repeated word does not stay behind as search text.
      while (auto rest = take(work, w)) {
        work = std::move(*rest);
        add_unique(q.filters.kinds, row.kind);
      }
    }
  }
  for (std::string_view w : {"书签", "bookmarks", "bookmark"}) {
    while (auto rest = take(work, w)) {
      work = std::move(*rest);
      add_unique(q.filters.sources, "bookmark");
    }
  }
  // The longer forms come first; otherwise 下载 would match inside 下载文件夹 and leave 文件夹 in the text.
  for (std::string_view w : {"下载文件夹", "下载目录", "下载", "downloads"}) {
    if (auto rest = take(work, w)) {
      work = std::move(*rest);
      // With no leading slash, Filters::accepts takes this as a folder name and matches it at any
      // depth.
      q.filters.path_prefix = "Downloads";
    }
  }
  std::vector<std::string> words;
  for (const auto& w : text::split_white(work))
    if (auto kept = strip_stopwords(w)) words.push_back(std::move(*kept));
  // Phrases bypass strip_stopwords, keep their exact wording and follow the loose words.
  for (const auto& p : phrases) words.push_back("\"" + p + "\"");
  for (const auto& w : words) {
    if (!q.text.empty()) q.text += ' ';
    q.text += w;
  }
  return q;
}

}  // namespace tavo_core::search::query
