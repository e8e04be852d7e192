// Query parsing: the free text a user types becomes the words left for the retrieval legs and the
// filters the text itself expresses — quoted phrases, relative time words ("上周", "最近7天",
// "last month", "past 3 days"), kind words ("pdf", "表格"), source words ("书签") and download
// words ("下载"), with filler words and Chinese affixes dropped. Parsing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavo_core/search/filters.hpp"

namespace tavo_core::search::query {

struct Query {
  // Only time, kinds, sources and path_prefix are ever set.
  Filters filters;
  // The remaining words joined by one space, then each quoted phrase again in straight quotes.
  std::string text;
};

// The calendar a range is computed in: now and the local UTC offset (seconds east).
struct Cal {
  std::int64_t now = 0;
  std::int64_t offset = 0;
};

using Range = std::pair<std::int64_t, std::int64_t>;  // [from, to), Unix seconds
using RangeFn = Range (*)(const Cal&);

// [first day of the previous local month, first day of this month).
Range last_month(const Cal& cal);
// [first day of this local month, first day of the next).
Range this_month(const Cal& cal);

// The time words, longest first (by characters; equal lengths in table order).
std::span<const std::pair<std::string_view, RangeFn>> time_patterns();

Query parse_query(std::string_view text, std::int64_t now, std::int32_t offset);

// The text with the first counting occurrence of `word` replaced by one space; none when there is
// none. An ASCII word matches case-insensitively (ASCII letters) and only between characters that
// are not ASCII letters or digits; any other word matches anywhere, case-sensitively.
std::optional<std::string> take(std::string_view text, std::string_view word);

// The word without English filler words and Chinese affixes; none when nothing is left.
std::optional<std::string> strip_stopwords(std::string_view word);

}  // namespace tavo_core::search::query
